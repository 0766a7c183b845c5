// vyl-measure: runs the measurement core from a shell.
//
//   vyl-measure --controller URL [--start-parameters FILE] ...   one full measurement
//   vyl-measure --no-controller --control-document FILE --report FILE
//                                                                 a run without servers, its report kept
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

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "RunnerConfiguration.h"
#include "platform_command_line/CommandLine.h"
#include "dto/ApiResponse.h"
#include "dto/LmapControlDto.h"
#include "dto/MeasurementResultResponse.h"
#include "helper/BoostJsonHelper.h"
#include "helper/CommandLineHelper.h"
#include "helper/FileHelper.h"
#include "helper/LogMasking.h"
#include "helper/LoggerConfigurationHelper.h"
#include "helper/ProbeHelper.h"
#include "helper/ServerAddress.h"
#include "json/LmapControlJson.h"
#include "json/StartParametersJson.h"
#include "service/HttpConnectionService.h"
#include "service/Log.h"
#include "service/MeasurementExecutorService.h"
#include "tasks/EngineTaskConfigurations.h"

using namespace tervane::measurement_library;
namespace hub = tervane::vyl;

namespace {

constexpr const char* usage =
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
  --report FILE             write the report to FILE as JSON, as it is posted (also with
                            --no-controller, when there is no collector to post it to)

Other:
  --device-facts            print the facts the measurement reports about this device
  --run COMMAND             run COMMAND through the command runner (5 s time-out)
  --help                    this text
  --version                 the program's version

Every option with a value takes it as --option VALUE or as --option=VALUE.

Addresses (--controller, --collector, and those of the start request) must be http or https URLs
with a host and without control characters or blanks.

Ctrl-C (or SIGTERM) stops a running measurement: no further task starts, running ones end, and
nothing is posted unless the report is on its way to the collector already. A second Ctrl-C ends
the program at once (exit status 128 + the signal's number), killing the commands it started.

A request to the controller or the collector that fails is told on standard error with its
cause, as in: vyl-measure: request failed: POST ADDRESS: CAUSE (after SECONDS s)

Exit status: 0 when the collector answered with a measurement identifier (or, without a
collector, when the report went to --report's file), 1 otherwise, 2 for a usage error or an
input file that cannot be used.
)";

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
    hub::Log::onQosUpdate = [](std::shared_ptr<hub::QosProgressUpdate> update) {
        std::ostringstream line;
        line << "[progress] " << std::setw(3) << static_cast<int>(update->progress * 100 + 0.5) << "%  "
             << update->qos_test_state;
        for (const auto& [type, progress] : update->qos_type_to_progress) {
            line << "  " << type << " " << static_cast<int>(progress * 100 + 0.5) << "%";
        }
        std::lock_guard lock(printMutex);
        std::cout << line.str() << std::endl;
    };
    hub::Log::onIntermediateResult = [](const hub::IntermediateMeasurementCallback& r) {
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
    hub::Log::onErrorCallback = [](std::shared_ptr<hub::ErrorCallback> error) {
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

// A file that the run cannot use: told without the usage text, which is not
// what is wrong.
int fileError(const std::string& message) {
    std::cerr << "vyl-measure: " << message << std::endl;
    return 2;
}

int usageError(const std::string& message) {
    std::cerr << "vyl-measure: " << message << "\n\n";
    std::cout << usage;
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

// Why a JSON input file of the run cannot be used, or nothing: it must be
// there, readable and JSON; `read` is handed the text and throws when it is
// not a document of the expected kind. No library source location reaches
// the user.
template <class Reader>
std::optional<std::string> unusableJsonFile(const std::string& path, Reader read) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::string reason = std::strerror(errno);
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        return reason;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return "read error";
    }
    boost::json::parser parser({}, BoostJsonHelper::parseOptions);
    boost::system::error_code error;
    // The whole text must be one value; on an error, the count is where it lies.
    const std::size_t consumed = parser.write(text.data(), text.size(), error);
    if (error) {
        const auto before = std::string_view(text).substr(0, consumed);
        const auto line = std::count(before.begin(), before.end(), '\n') + 1;
        const auto lineStart = before.rfind('\n');
        const auto column = consumed - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
        return "not JSON: line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
               error.message();
    }
    try {
        read(text);
    } catch (const std::exception& e) {
        return HttpConnectionService::causeOf(e);
    }
    return std::nullopt;
}

// Where the report is written when --report names a file: the folder must
// exist and the file, if there, be a regular one that may be written.
std::optional<std::string> unwritableReport(const std::string& path) {
    if (auto refusal = notRegularFile("the report file", path)) {
        return refusal;
    }
    const std::filesystem::path file(path);
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const bool exists = ::access(path.c_str(), F_OK) == 0;
    if (::access(exists ? path.c_str() : folder.c_str(), W_OK) != 0) {
        return "cannot write the report " + path + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

// Writes the report as the file's whole content; the reason when it fails.
// A new file is made readable by its owner only: a report may carry the
// collector's tokens.
std::optional<std::string> writeReport(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::strerror(errno);
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string reason = std::strerror(errno);
            ::close(fd);
            return reason;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        return std::strerror(errno);
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> command;
    std::optional<std::string> startParametersFile;
    std::optional<std::string> reportFile;
    bool deviceFacts = false;
    bool noController = false;
    RunnerConfiguration configuration;
    configuration.logLevel = 6;
    configuration.useLogPattern = true;
    configuration.logReport = false;
    std::string controllerUrl;
    std::string agentUuid;

    std::optional<std::string> javaClientTokenFile;
    std::optional<std::string> logLevel;
    std::optional<std::string> logFile;
    // Each option once (but --executor), and the option library's own words
    // for what it refuses: this program has said them from its first release.
    tervane::command_line::Options options("vyl-measure", usage);
    const auto into = [](auto& target) { return [&target](const std::string& value) { target = value; }; };
    const auto set = [](bool& target) { return [&target] { target = true; }; };
    options.eachOnce()
        .value("controller", into(controllerUrl))
        .value("start-parameters", into(startParametersFile))
        .value("agent-uuid", into(agentUuid))
        .value("agent-uuid-file", into(configuration.agentUuidFile))
        .value("control-document", into(configuration.lmapControlDtoFile))
        .flag("no-controller", set(noController))
        .value("collector", into(configuration.overrideCollectorUrl))
        .flag("basic-auth", set(configuration.useBasicAuth))
        .value("qos-token-suffix", into(configuration.qosControlTokenSuffix))
        .repeatable("executor",
                    [&configuration](const std::string& assignment) {
                        const auto equals = assignment.find('=');
                        if (equals == std::string::npos || equals == 0) {
                            throw tervane::command_line::UsageError("--executor wants NAME=PATH, not " + assignment);
                        }
                        configuration.executorNames[assignment.substr(0, equals)] = assignment.substr(equals + 1);
                    })
        .value("java-client-token-file", into(javaClientTokenFile))
        .value("log-level", into(logLevel))
        .value("log-file", into(logFile))
        .value("report", into(reportFile))
        .flag("device-facts", set(deviceFacts))
        .value("run", into(command));
    try {
        if (!options.parseOrThrow(argc, argv, std::cout)) {
            return 0;
        }
    } catch (const tervane::command_line::UsageError& e) {
        return usageError(e.what());
    }
    if (const auto& file = javaClientTokenFile) {
        try {
            std::string token = FileHelper::readFromFile(*file);
            while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
            JavaTaskConfiguration::setClientToken(token);
        } catch (const std::exception& e) {
            std::cerr << "cannot read the Java client token from " << *file << ": " << e.what() << "\n";
            return 2;
        }
    }
    if (const auto& level = logLevel) {
        int value = 0;
        const auto [end, error] = std::from_chars(level->data(), level->data() + level->size(), value);
        if (error != std::errc() || end != level->data() + level->size() || value < 1 || value > 8) {
            return usageError("--log-level wants a number from 1 to 8, not \"" + *level + "\"");
        }
        configuration.logLevel = value;
    }
    if (const auto& file = logFile) {
        if (auto refusal = notRegularFile("the log file", *file)) {
            return usageError(*refusal);
        }
        // Opened once now, so that a missing folder is told here and not by
        // every line the run would log.
        if (!std::ofstream(*file, std::ios::app)) {
            return usageError("cannot write the log file " + *file + ": " + std::strerror(errno));
        }
        configuration.logChannels = {{"FileChannel", *file, ""}};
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
    if (reportFile) {
        if (auto refusal = unwritableReport(*reportFile)) return usageError(*refusal);
    }
    // The input files are read now, so that one that cannot serve is told
    // before anything runs, with its name and the reason.
    if (!configuration.lmapControlDtoFile.empty()) {
        const auto unusable = unusableJsonFile(configuration.lmapControlDtoFile, [](const std::string& text) {
            BoostJsonHelper::parseToStruct<std::unique_ptr<LmapControlDto>>(text);
        });
        if (unusable) {
            return fileError("cannot read the control document " + configuration.lmapControlDtoFile + ": " +
                             *unusable);
        }
    }
    auto parameters = std::make_shared<StartMeasurementParameters>();
    if (startParametersFile) {
        const auto unusable = unusableJsonFile(*startParametersFile, [&](const std::string& text) {
            *parameters = parseStartMeasurementParameters(text);
        });
        if (unusable) {
            return fileError("cannot read the start parameters " + *startParametersFile + ": " + *unusable);
        }
    } else {
        // Without a start request every part of the control document runs.
        parameters->performQos = true;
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

    // Every failed request to the controller or the collector is told with
    // its cause, beside whatever the run prints of its outcome.
    HttpConnectionService::get().setFailureListener([](const std::string& failure) {
        std::lock_guard lock(printMutex);
        std::cerr << "vyl-measure: request failed: " << failure << std::endl;
    });
    bool reportWritten = false;
    if (reportFile) {
        configuration.onReport = [&](const std::string& report) {
            const auto failure = writeReport(*reportFile, report + "\n");
            std::lock_guard lock(printMutex);
            if (!failure) {
                reportWritten = true;
                std::cout << "Report written to " << *reportFile << std::endl;
            } else {
                std::cerr << "vyl-measure: cannot write the report " << *reportFile << ": " << *failure << std::endl;
            }
        };
    }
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
    if (!answer && reportWritten && configuration.collectorUrl.empty() && configuration.overrideCollectorUrl.empty()) {
        // Nowhere to post it: the report in the file is the run's outcome.
        std::cout << "\nMeasurement done in " << std::fixed << std::setprecision(1) << seconds
                  << " s; no collector to post the report to" << std::endl;
        return 0;
    }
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
    return answer->data.uuid.empty() || (reportFile && !reportWritten) ? 1 : 0;
}
