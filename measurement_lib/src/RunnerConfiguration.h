#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StartMeasurementParameters.h"
#include "tasks/TaskOutcome.h"

namespace tervane::measurement_library {

struct LmapControlDto;

// The message parameter that marks a log line whose matter the program has
// already told its user in words of its own (a failed request told to the
// HttpConnectionService's failure listener); a channel may leave such lines out.
inline constexpr const char* toldToUserParameter = "told-to-user";

// One log channel of a run: `name` is the channel kind ("ConsoleChannel",
// "ColorConsoleChannel", "FileChannel", "SimpleFileChannel").
struct LogChannelConfiguration {
    std::string name;
    std::string path;
    std::string rotation;
    // The least severe priority this channel writes (Poco's 1 fatal ... 8
    // trace); 0: whatever the run's logLevel lets through.
    int32_t level = 0;
    // Leaves out the lines marked with toldToUserParameter: for the console
    // of a program that tells those failures itself.
    bool withoutToldLines = false;
};

// Everything one measurement run needs. Made by the caller, handed by reference
// to the executor, and destroyed by the caller after the run; it owns the
// control document, which the run reads but does not change.
class RunnerConfiguration {
public:
    RunnerConfiguration();
    ~RunnerConfiguration();
    RunnerConfiguration(const RunnerConfiguration&) = delete;
    RunnerConfiguration& operator=(const RunnerConfiguration&) = delete;

    std::string agentUuid;
    std::string controllerUrl;
    std::string collectorUrl;
    std::string overrideCollectorUrl;
    std::string agentUuidFile;
    std::string lmapControlDtoFile;
    std::unique_ptr<LmapControlDto> lmapControlDto;
    std::string qosServerHost;
    uint16_t qosServerPort = 0;  // 0 until a control document gives one in range
    bool qosServerEncryption = false;
    // The rest of the QoS control token after the agent identifier; supplied at run time.
    std::string qosControlTokenSuffix;
    std::string resultTag;
    bool logReport = false;
    bool useLogPattern = true;
    int32_t logLevel = 7;  // Poco priority: 1 fatal ... 7 debug, 8 trace
    std::vector<LogChannelConfiguration> logChannels;
    bool useBasicAuth = false;
    bool verifyAgentUuid = false;
    std::map<std::string, std::string> executorNames;
    std::shared_ptr<StartMeasurementParameters> startMeasurementParameters;
    // Handed the report of the run as the collector gets it (its JSON text in
    // wire form) before it is posted, on the measurement thread; also when
    // there is no collector to post it to. Empty: nobody is.
    std::function<void(const std::string& report)> onReport;
    // Handed what became of every task of the run (TaskRunner::outcomes), on
    // the measurement thread, once its tasks have ended and before the report
    // is made; also when the run was stopped or no task gave a result. The
    // results the outcomes point to live until the call returns. Empty:
    // nobody is.
    std::function<void(const std::vector<TaskOutcome>& outcomes)> onTaskOutcomes;
};

}  // namespace tervane::measurement_library
