#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StartMeasurementParameters.h"

namespace tervane::measurement_library {

struct LmapControlDto;

// One log channel of a run: `name` is the channel kind ("ConsoleChannel",
// "ColorConsoleChannel", "FileChannel", "SimpleFileChannel").
struct LogChannelConfiguration {
    std::string name;
    std::string path;
    std::string rotation;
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
};

}  // namespace tervane::measurement_library
