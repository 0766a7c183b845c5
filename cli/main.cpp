// vyl-measure: runs the measurement core from a shell.
//
//   vyl-measure --controller URL [--start-parameters FILE] ...   one full measurement
//   vyl-measure --device-facts [--run COMMAND]                    what the core knows of this device
//
// A full measurement registers the agent (unless an identifier is known),
// fetches the control document, runs its tasks by concurrency group, posts
// the report to the collector and prints the collector's identifiers.
// Ctrl-C stops a running measurement: running tasks end, nothing is posted
// (unless the report is on its way already); a second Ctrl-C ends the program
// at once, killing the commands it started.

#include <Poco/Logger.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "RunnerConfiguration.h"
#include "dto/ApiResponse.h"
#include "dto/MeasurementResultResponse.h"
#include "helper/CommandLineHelper.h"
#include "helper/FileHelper.h"
#include "helper/LogMasking.h"
#include "helper/LoggerConfigurationHelper.h"
#include "helper/ProbeHelper.h"
#include "helper/ServerAddress.h"
#include "json/StartParametersJson.h"
#include "service/Log.h"
#include "service/MeasurementExecutorService.h"
#include "tasks/EngineTaskConfigurations.h"

using namespace tervane::measurement_library;
namespace vyl = tervane::vyl;

namespace {

void printUsage() {
    std::cout <<
        R"(usage: vyl-measure --controller URL [options]     run one full measurement
       vyl-measure --device-facts [--run COMMAND]    show the device facts (default without --controller)

Measurement options:
  --controller URL          the controller's address, e.g. http://127.0.0.1:8080 ("/api/v1/" is added
                            unless the address already holds "/api/v")
  --start-parameters FILE   the start request as JSON (controllerUrl, agentUuid, performQos,
                            performQosType, performSpeed, ...); --controller wins over its controllerUrl
  --agent-uuid UUID         use this agent identifier instead of registering
  --agent-uuid-file FILE    read the agent identifier from FILE and store a new one there
  --control-document FILE   run the control document in FILE (internal JSON form); when the
                            agent changes, its agent identifier is rewritten there ...
  --no-controller           ... and ask the controller for nothing (no registration, no document)
  --collector URL           post the report here, whatever the control document says
  --basic-auth              send the board identifier's HTTP Basic credentials
  --qos-token-suffix TEXT   the rest of the QoS control token after the agent identifier
  --executor NAME=PATH      run the external program NAME from PATH (repeatable): MEASUREMENT_KIT
                            (miniooni), OOKLA_SPEEDTEST_CLI (speedtest), MULTI_JAVA (the older Java
                            client's jar)
  --java-client-token-file FILE
                            the older Java client's access token, read from FILE (never from the
                            command line, where every local user could read it)
  --log-level N             root log level, 1 (fatal) .. 8 (trace); default 6 (information)
  --log-file FILE           log to FILE instead of the console (its folder must exist)

Other:
  --device-facts            print the facts the measurement reports about this device
  --run COMMAND             run COMMAND through the command runner (5 s time-out)
  --help                    this text

Addresses (--controller, --collector, and those of the start request) must be http or https URLs
with a host and without control characters or blanks.

Ctrl-C (or SIGTERM) stops a running measurement: no further task starts, running ones end, and
nothing is posted unless the report is on its way to the collector already. A second Ctrl-C ends
the program at once (exit status 128 + the signal's number), killing the commands it started.

Exit status: 0 when the collector answered with a measurement identifier, 1 otherwise, 2 for a
usage error.
)";
}

std::string orNone(const std::optional<std::string>& value) { return value ? *value : std::string("(unknown)"); }

void printDeviceFacts() {
    // Ask every fact first: the look-ups log as they go, and the table should
    // come out in one piece.
    const std::pair<const char*, std::string> facts[] = {
        {"host name", orNone(ProbeHelper::getHostname())},
        {"OS name", orNone(ProbeHelper::getOsName())},
        {"OS version", orNone(ProbeHelper::getOsVersion())},
        {"model", orNone(ProbeHelper::getModel())},
        {"model identifier", orNone(ProbeHelper::getCodeName())},
        {"board identifier", ProbeHelper::getBoardId()},
        {"image name", orNone(ProbeHelper::getImageName())},
        {"image build time", orNone(ProbeHelper::getImageBuildTimestampStr())},
    };
    std::cout << "\nDevice facts\n";
    for (const auto& [label, value] : facts) {
        std::cout << "  " << std::left << std::setw(18) << label << value << "\n";
    }
    std::cout << std::endl;
}

int runCommand(const std::string& command) {
    try {
        auto result = CommandLineHelper::executeOnCommandLine(command, std::chrono::seconds(5), "", "", "", true,
                                                              CommandText::AsGiven);
        std::cout << "Command: " << command << "\n"
                  << "  exit code " << result->exitCode << (result->timedOut ? " (timed out)" : "") << "\n"
                  << "  output:\n"
                  << result->output << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << "Command failed: " << e.what() << std::endl;
        return 1;
    }
}

std::mutex printMutex;

void installProgressPrinters() {
    vyl::Log::onQosUpdate = [](std::shared_ptr<vyl::QosProgressUpdate> update) {
        std::ostringstream line;
        line << "[progress] " << std::setw(3) << static_cast<int>(update->progress * 100 + 0.5) << "%  "
             << update->qos_test_state;
        for (const auto& [type, progress] : update->qos_type_to_progress) {
            line << "  " << type << " " << static_cast<int>(progress * 100 + 0.5) << "%";
        }
        std::lock_guard lock(printMutex);
        std::cout << line.str() << std::endl;
    };
    vyl::Log::onIntermediateResult = [](const vyl::IntermediateMeasurementCallback& r) {
        std::lock_guard lock(printMutex);
        if (r.currentPhase == "info") {
            std::cout << "[speed] server " << r.serverName << " (" << r.serverLocation << "), provider "
                      << r.providerName << ", public address " << r.agentPublicIp << std::endl;
        } else {
            std::ostringstream line;
            line << "[speed] " << r.currentPhase << " " << static_cast<int>(r.totalProgress * 100) << "%"
                 << std::fixed << std::setprecision(1);
            // The figures known so far: they come with the phases that measure them.
            if (r.rttAvgNs != 0) line << "  rtt " << r.rttAvgNs / 1e6 << " ms";
            if (r.dlAvgBps != 0) line << "  down " << r.dlAvgBps / 1e6 << " Mbit/s";
            if (r.ulAvgBps != 0) line << "  up " << r.ulAvgBps / 1e6 << " Mbit/s";
            std::cout << line.str() << std::endl;
        }
    };
    vyl::Log::onErrorCallback = [](std::shared_ptr<vyl::ErrorCallback> error) {
        std::lock_guard lock(printMutex);
        std::cout << "[error] " << error->message << std::endl;
    };
}

// Ctrl-C and SIGTERM, taken on a thread of their own: the first stops the
// measurement, the second ends the program at once. The listener is stopped
// and joined before main returns, so that it never touches the executor
// while the process's statics are destroyed. Made before any other thread,
// so that every thread keeps the two signals blocked.
class StopListener {
public:
    StopListener() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        signalFd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC);
        if (signalFd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("cannot listen for Ctrl-C: ") + std::strerror(errno));
        }
        thread_ = std::thread([this] { listen(); });
    }
    ~StopListener() {
        const char byte = 'x';
        while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
        ::close(signalFd_);
    }
    StopListener(const StopListener&) = delete;
    StopListener& operator=(const StopListener&) = delete;

private:
    void listen() {
        int received = 0;
        while (true) {
            pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            signalfd_siginfo info{};
            if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
                continue;
            }
            if (++received == 1) {
                auto* executor = MeasurementExecutorService::get();
                executor->stop();
                std::lock_guard lock(printMutex);
                if (executor->reportPostStarted()) {
                    std::cout << "\nstopping: the report is already on its way to the collector; waiting for its "
                                 "answer (Ctrl-C again ends the program at once)"
                              << std::endl;
                } else {
                    std::cout << "\nstopping the measurement (running tasks end first; nothing is posted; Ctrl-C "
                                 "again ends the program at once)"
                              << std::endl;
                }
                continue;
            }
            // Only the process groups this program started are killed.
            const auto killed = CommandLineHelper::killRunningProcessGroups();
            {
                std::lock_guard lock(printMutex);
                std::cout << "\nending now (" << killed.size() << " running command"
                          << (killed.size() == 1 ? "" : "s") << " killed)" << std::endl;
            }
            std::_Exit(128 + static_cast<int>(info.ssi_signo));
        }
    }

    sigset_t signals_{};
    int signalFd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

int usageError(const std::string& message) {
    std::cerr << "vyl-measure: " << message << "\n\n";
    printUsage();
    return 2;
}

// The address, or a usage error that says why it is refused.
std::optional<std::string> refusalOf(const std::string& what, const std::string& address) {
    if (const auto refusal = ServerAddress::refusal(address)) {
        return "refused " + what + " " + LogMasking::maskAddress(address) + ": " + *refusal;
    }
    return std::nullopt;
}

// A file the program reads (and may write) must be a regular file, if it exists:
// a folder cannot be read and a FIFO would block the run.
std::optional<std::string> notRegularFile(const std::string& what, const std::string& path) {
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;  // missing: the option's own rule applies
    }
    if (!S_ISREG(status.st_mode)) {
        return what + " " + path + " is not a regular file";
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> command;
    std::optional<std::string> startParametersFile;
    bool deviceFacts = false;
    bool noController = false;
    RunnerConfiguration configuration;
    configuration.logLevel = 6;
    configuration.useLogPattern = true;
    configuration.logReport = false;
    std::string controllerUrl;
    std::string agentUuid;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << arg << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            printUsage();
            return 0;
        } else if (arg == "--controller") {
            controllerUrl = next();
        } else if (arg == "--start-parameters") {
            startParametersFile = next();
        } else if (arg == "--agent-uuid") {
            agentUuid = next();
        } else if (arg == "--agent-uuid-file") {
            configuration.agentUuidFile = next();
        } else if (arg == "--control-document") {
            configuration.lmapControlDtoFile = next();
        } else if (arg == "--no-controller") {
            noController = true;
        } else if (arg == "--collector") {
            configuration.overrideCollectorUrl = next();
        } else if (arg == "--basic-auth") {
            configuration.useBasicAuth = true;
        } else if (arg == "--qos-token-suffix") {
            configuration.qosControlTokenSuffix = next();
        } else if (arg == "--executor") {
            const std::string assignment = next();
            const auto equals = assignment.find('=');
            if (equals == std::string::npos || equals == 0) {
                std::cerr << "--executor wants NAME=PATH, not " << assignment << "\n";
                return 2;
            }
            configuration.executorNames[assignment.substr(0, equals)] = assignment.substr(equals + 1);
        } else if (arg == "--java-client-token-file") {
            const std::string file = next();
            try {
                std::string token = FileHelper::readFromFile(file);
                while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
                JavaTaskConfiguration::setClientToken(token);
            } catch (const std::exception& e) {
                std::cerr << "cannot read the Java client token from " << file << ": " << e.what() << "\n";
                return 2;
            }
        } else if (arg == "--log-level") {
            const std::string text = next();
            int level = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
            if (error != std::errc() || end != text.data() + text.size() || level < 1 || level > 8) {
                return usageError("--log-level wants a number from 1 to 8, not \"" + text + "\"");
            }
            configuration.logLevel = level;
        } else if (arg == "--log-file") {
            const std::string file = next();
            if (auto refusal = notRegularFile("the log file", file)) {
                return usageError(*refusal);
            }
            // Opened once now, so that a missing folder is told here and not by
            // every line the run would log.
            if (!std::ofstream(file, std::ios::app)) {
                return usageError("cannot write the log file " + file + ": " + std::strerror(errno));
            }
            configuration.logChannels = {{"FileChannel", file, ""}};
        } else if (arg == "--device-facts") {
            deviceFacts = true;
        } else if (arg == "--run") {
            command = next();
        } else {
            std::cerr << "unknown argument: " << arg << "\n";
            printUsage();
            return 2;
        }
    }

    if (!controllerUrl.empty()) {
        if (auto refusal = refusalOf("--controller", controllerUrl)) return usageError(*refusal);
    }
    if (!configuration.overrideCollectorUrl.empty()) {
        if (auto refusal = refusalOf("--collector", configuration.overrideCollectorUrl)) return usageError(*refusal);
    }
    for (const auto& [what, path] : {std::pair<const char*, const std::string&>{"the agent identifier file",
                                                                               configuration.agentUuidFile},
                                     {"the control document", configuration.lmapControlDtoFile}}) {
        if (path.empty()) continue;
        if (auto refusal = notRegularFile(what, path)) return usageError(*refusal);
    }
    if (startParametersFile) {
        if (auto refusal = notRegularFile("the start parameters file", *startParametersFile)) {
            return usageError(*refusal);
        }
    }

    const bool measure = !controllerUrl.empty() || !configuration.lmapControlDtoFile.empty();
    if (!measure) {
        LoggerConfigurationHelper::initializeLogger(&configuration);
        printDeviceFacts();
        return command ? runCommand(*command) : 0;
    }
    // Before any other thread: see StopListener.
    StopListener stopListener;
    LoggerConfigurationHelper::initializeLogger(&configuration);
    if (deviceFacts) printDeviceFacts();
    if (command) runCommand(*command);

    auto parameters = std::make_shared<StartMeasurementParameters>();
    if (startParametersFile) {
        try {
            *parameters = parseStartMeasurementParameters(FileHelper::readFromFile(*startParametersFile));
        } catch (const std::exception& e) {
            std::cerr << "cannot read start parameters from " << *startParametersFile << ": " << e.what() << "\n";
            return 2;
        }
    } else {
        // Without a start request every part of the control document runs.
        parameters->performQos = true;
    }
    if (!controllerUrl.empty()) parameters->controllerUrl = controllerUrl;
    if (!agentUuid.empty()) parameters->agentUuid = agentUuid;
    if (!noController && !parameters->controllerUrl.empty()) {
        if (auto refusal = refusalOf("the controller address", parameters->controllerUrl)) {
            return usageError(*refusal);
        }
    }
    if (parameters->overrideCollectorUrl) {
        if (auto refusal = refusalOf("the collector address", *parameters->overrideCollectorUrl)) {
            return usageError(*refusal);
        }
    }
    configuration.agentUuid = parameters->agentUuid;
    configuration.controllerUrl = noController ? std::string() : parameters->controllerUrl;
    if (parameters->overrideCollectorUrl && configuration.overrideCollectorUrl.empty()) {
        configuration.overrideCollectorUrl = *parameters->overrideCollectorUrl;
    }
    configuration.startMeasurementParameters = startParametersFile ? parameters : nullptr;

    installProgressPrinters();
    std::cout << "Running a measurement against "
              << (noController ? "(no controller)" : LogMasking::maskAddress(configuration.controllerUrl)) << std::endl;
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<ApiResponse<MeasurementResultResponse>> answer;
    try {
        answer = MeasurementExecutorService::get()->executeFullMeasurement(configuration, true, !noController,
                                                                          !noController);
    } catch (const std::exception& e) {
        std::cout << "Measurement failed: " << e.what() << std::endl;
        return 1;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
        1000.0;
    std::lock_guard lock(printMutex);
    if (!answer) {
        std::cout << "No result (the measurement was stopped, no task gave a result, or the collector did not "
                     "answer) after "
                  << seconds << " s" << std::endl;
        return 1;
    }
    std::cout << "\nMeasurement done in " << std::fixed << std::setprecision(1) << seconds << " s\n"
              << "  agent identifier            " << configuration.agentUuid << "\n"
              << "  measurement uuid            " << answer->data.uuid << "\n"
              << "  open data uuid              " << answer->data.open_data_uuid << "\n"
              << "  certified measurement uuid  " << answer->data.certified_measurement_uuid.value_or("(none)")
              << std::endl;
    return answer->data.uuid.empty() ? 1 : 0;
}
