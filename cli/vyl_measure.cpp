// vyl-measure: runs the measurement core from a shell.
//
//   vyl-measure --controller URL [--start-parameters FILE] ...   one full measurement
//   vyl-measure --no-controller --control-document FILE --report FILE
//                                                                 a run without servers, its report kept
//   vyl-measure --device-facts [--run COMMAND]                    what the core knows of this device
//
// A full measurement registers the agent (unless an identifier is known),
// fetches the control document, runs its tasks by concurrency group, posts
// the report to the collector and prints the collector's identifiers and what
// became of every task. Ctrl-C stops a running measurement: no further task
// starts, the speed test and the outside measurement programs are ended, other
// running tasks run to their end, nothing is posted (unless the report is on
// its way already); a second Ctrl-C ends the program at once, killing the
// commands it started.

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
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "RunnerConfiguration.h"
#include "platform_command_line/CommandLine.h"
#include "platform_command_line/InputFile.h"
#include "platform_command_line/StopSignal.h"
#include "CheckedOutput.h"
#include "PhaseLines.h"
#include "RunSummary.h"
#include "dto/ApiResponse.h"
#include "dto/MeasurementResultResponse.h"
#include "helper/BoostJsonHelper.h"
#include "helper/CommandLineHelper.h"
#include "helper/FileHelper.h"
#include "helper/LogMasking.h"
#include "helper/LoggerConfigurationHelper.h"
#include "helper/ProbeHelper.h"
#include "helper/ServerAddress.h"
#include "json/StartParametersJson.h"
#include "service/ControlDocumentFile.h"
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
  --control-document FILE   run the control document in FILE (the controller's kebab-case form or
                            the internal one), also with --controller, which then only registers
                            the agent; a part of it that a run would not use is named and nothing
                            runs; when the agent changes, its agent identifier is rewritten
                            there ...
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
  --report FILE             write the report to FILE as JSON, as it is posted (also with
                            --no-controller, when there is no collector to post it to); "-" is
                            standard output, the program's own lines then going to standard error

Output:
  The console shows the program's own lines (progress, failed requests, the summary of every task
  at the end) and the log's warnings and errors. The full log is one option away:
  --log-level N             the log's level, 1 (fatal) .. 8 (trace): the console's (default 4,
                            warnings and errors; 6 shows information as well), or with --log-file
                            the file's (default 6, information)
  --log-file FILE           write the full log to FILE (its folder must exist); the console keeps
                            its warnings and errors
  Speed-test progress comes as one line per progress record on a terminal, else one line per phase.

Other:
  --device-facts            print the facts the measurement reports about this device
  --run COMMAND             run COMMAND through the command runner (5 s time-out) and show its
                            exit code, output and error output (at a time-out, what it wrote
                            before it was killed)
  --help                    this text
  --version                 the program's version

Every option with a value takes it as --option VALUE or as --option=VALUE. An option that the run
would not use (a measurement option without --controller or --control-document) or that another
one overrules (--controller with --no-controller, --agent-uuid with --agent-uuid-file) is a usage
error.

Addresses (--controller, --collector, and those of the start request) must be http or https URLs
with a host and without control characters or blanks.

Ctrl-C (or SIGTERM) stops a running measurement: no further task starts; a running speed test
stops; the outside measurement programs the run started (miniooni, iperf3, node, browsertime,
chromium, chromedriver, kwiv, vyl-client) are killed, which ends their tasks; every other running
task (QoS tests, command lines, other programs) runs to its end, a command line up to its own
time-out; and nothing is posted unless the report is on its way to the collector already. The
program then says that the user stopped it and which tasks had finished. A second Ctrl-C ends the
program at once, killing every command it started (only those: their process groups).

A request to the controller or the collector that fails is told once, on standard error, with its
cause, as in: vyl-measure: request failed: POST ADDRESS: CAUSE (after SECONDS s)
(the log keeps its own lines of it, which the console leaves out).

A run without a controller (--no-controller) needs somewhere to put its report: --report or
--collector (or the start request's overrideCollectorUrl); without one it is refused before
anything runs.

Exit status:
  0    the collector took the report (or, without a collector, it went to --report's file), and
       every task finished
  3    the report was taken or written as for 0, but some task failed or gave no result (the
       summary names each with its cause)
  1    no report was taken: no task gave a result, the collector did not answer, or the
       measurement could not be run; with --run alone, a command that fails or times out; or
       what the program prints could not be written to standard output (a line on standard
       error says why; a run that would have ended with another status but 0 keeps it)
  2    a usage error, or an input file that cannot be used
  128 + the signal's number (130 for Ctrl-C, 143 for SIGTERM)
       the user stopped the measurement before its report was on its way (nothing was
       posted), or ended the program with a second Ctrl-C
)";

// Poco priorities: 4 warning, 6 information.
constexpr int defaultConsoleLogLevel = 4;
constexpr int defaultFileLogLevel = 6;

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

constexpr int runCommandSeconds = 5;

// Runs a --run command and tells its outcome once: 0 when it exited with 0.
int runCommand(const std::string& command) {
    std::unique_ptr<CommandLineResult> result;
    try {
        result = CommandLineHelper::executeForResult(command, std::chrono::seconds(runCommandSeconds),
                                                     CommandText::AsGiven);
    } catch (const std::exception& e) {
        std::cout << "Command: " << command << "\n  could not be run: " << e.what() << std::endl;
        return 1;
    }
    std::cout << "Command: " << command << "\n";
    if (result->timedOut) {
        std::cout << "  timed out after " << runCommandSeconds << " s (killed; exit code " << result->exitCode
                  << ")\n";
    } else {
        std::cout << "  exit code " << result->exitCode << "\n";
    }
    std::cout << "  output:" << (result->output.empty() ? " (none)\n" : "\n") << result->output;
    if (!result->errorOutput.empty()) {
        std::cout << "  error output:\n" << result->errorOutput;
        if (result->errorOutput.back() != '\n') std::cout << "\n";
    }
    std::cout << std::flush;
    return !result->timedOut && result->exitCode == 0 ? 0 : 1;
}

std::mutex printMutex;
// Whether a failed request to the controller or the collector was told (under printMutex).
bool requestFailureTold = false;

// The speed test's progress: on a terminal a line per record, else a line per phase
// (PhaseLines, under printMutex).
bool speedPerRecord = true;
tervane::cli::PhaseFigure speedFigure;
tervane::cli::PhaseLines speedLines([](const std::string& line) { std::cout << line << std::endl; });

std::string speedFailedLine(const std::string& phase) { return "[speed] " + phase + " failed"; }

// The figure of a record's own phase, or none; the records carry those of earlier phases too.
std::optional<double> ownFigure(const hub::IntermediateMeasurementCallback& r) {
    const auto some = [](std::uint64_t value) { return value != 0 ? std::optional<double>(value) : std::nullopt; };
    if (r.currentPhase == "rtt") return some(r.rttAvgNs);
    if (r.currentPhase == "download") return some(r.dlAvgBps);
    if (r.currentPhase == "upload") return some(r.ulAvgBps);
    return std::nullopt;
}

void installProgressPrinters() {
    speedPerRecord = ::isatty(STDOUT_FILENO) == 1;
    hub::Log::onQosUpdate = [](std::shared_ptr<hub::QosProgressUpdate> update) {
        std::ostringstream line;
        line << "[progress] " << std::setw(3) << static_cast<int>(update->progress * 100 + 0.5) << "%  "
             << update->qos_test_state;
        for (const auto& [type, progress] : update->qos_type_to_progress) {
            line << "  " << type << " " << static_cast<int>(progress * 100 + 0.5) << "%";
        }
        // The same figures again (a test starts, its type's share stays) say nothing new.
        static std::string last;
        std::lock_guard lock(printMutex);
        speedLines.flush();
        if (line.str() == last) return;
        last = line.str();
        std::cout << line.str() << std::endl;
    };
    hub::Log::onIntermediateResult = [](const hub::IntermediateMeasurementCallback& r) {
        std::lock_guard lock(printMutex);
        if (r.currentPhase == "info") {
            std::cout << "[speed] server " << r.serverName << " (" << r.serverLocation << "), provider "
                      << r.providerName << ", public address " << r.agentPublicIp << std::endl;
        } else {
            const auto own = ownFigure(r);
            const auto figure = speedFigure.take(r.currentPhase, own, r.phaseProgress >= 1);
            std::ostringstream line;
            // The record that closes a speed test with failed phases stands at 100 % without a
            // figure of its own: its phase failed unless it measured to its end, also when it
            // gave figures before it failed.
            if (r.totalProgress >= 1 && !own && !speedFigure.completed() && r.currentPhase != "init") {
                line << speedFailedLine(r.currentPhase);
            } else {
                line << "[speed] " << r.currentPhase << " " << static_cast<int>(r.totalProgress * 100) << "%"
                     << std::fixed << std::setprecision(1);
                if (figure && r.currentPhase == "rtt") line << "  rtt " << *figure / 1e6 << " ms";
                if (figure && r.currentPhase == "download") line << "  down " << *figure / 1e6 << " Mbit/s";
                if (figure && r.currentPhase == "upload") line << "  up " << *figure / 1e6 << " Mbit/s";
            }
            if (speedPerRecord) {
                std::cout << line.str() << std::endl;
                return;
            }
            speedLines.record(r.currentPhase, line.str());
        }
    };
    hub::Log::onErrorCallback = [](std::shared_ptr<hub::ErrorCallback> error) {
        std::lock_guard lock(printMutex);
        // The speed test failed in the phase under way.
        speedLines.finish({speedLines.waiting()}, speedFailedLine);
        std::cout << "[error] " << error->message << std::endl;
    };
}

// Ctrl-C and SIGTERM, taken on a thread of their own: the first stops the
// measurement, the second ends the program at once (the first arriving again
// is no second: StopSignal.h). The listener is stopped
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

    // The signal of the user's first stop (0 while there was none), and
    // whether it came when the report was on its way already, and so did not
    // keep it back.
    std::pair<int, bool> stop() const {
        std::lock_guard lock(stopMutex_);
        return {stopSignal_, stoppedWhilePosting_};
    }

private:
    void listen() {
        int received = 0;
        tervane::command_line::StopSignal firstStop;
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
            const tervane::command_line::StopSignal signal{static_cast<int>(info.ssi_signo), info.ssi_code,
                                                           static_cast<pid_t>(info.ssi_pid)};
            // timeout(1) signals the program and its group: one stop, though it may arrive twice.
            if (received > 0 && tervane::command_line::repeatsStop(firstStop, signal, ::getppid())) {
                continue;
            }
            if (++received == 1) {
                firstStop = signal;
                auto* executor = MeasurementExecutorService::get();
                bool posting = false;
                std::size_t killed = 0;
                {
                    // Held until the stop is noted in full: a run that this
                    // stop ended is told of it as such.
                    std::lock_guard stopLock(stopMutex_);
                    stopSignal_ = static_cast<int>(info.ssi_signo);
                    killed = executor->stop().size();
                    posting = executor->reportPostStarted();
                    stoppedWhilePosting_ = posting;
                }
                std::lock_guard lock(printMutex);
                if (posting) {
                    std::cout << "\nstopping: the report is already on its way to the collector; waiting for its "
                                 "answer (Ctrl-C again ends the program at once)"
                              << std::endl;
                } else {
                    std::cout << "\nstopping the measurement: no further task starts, the speed test stops, "
                              << killed << " outside measurement program" << (killed == 1 ? "" : "s")
                              << " killed; the other running tasks run to their end (a command line to its "
                                 "time-out); nothing is posted (Ctrl-C again ends the program at once)"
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
    mutable std::mutex stopMutex_;
    int stopSignal_ = 0;
    bool stoppedWhilePosting_ = false;
    int signalFd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// A file that the run cannot use: told without the pointer to --help, whose
// text would not say what is wrong.
int fileError(const std::string& message) {
    std::cerr << "vyl-measure: " << message << std::endl;
    return 2;
}

int usageError(const std::string& message) {
    return tervane::command_line::usageError("vyl-measure", message);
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

// --report's name for standard output, as zept-speedtest's --json -.
constexpr const char* reportToStandardOutput = "-";

// How the report's place is named to the user.
std::string reportPlace(const std::string& path) {
    return path == reportToStandardOutput ? "standard output" : path;
}

// Writes all of `text` to `fd`; the reason when it fails.
std::optional<std::string> writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return std::strerror(errno);
        }
        written += static_cast<std::size_t>(n);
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
    if (auto failure = writeAll(fd, text)) {
        ::close(fd);
        return failure;
    }
    if (::close(fd) != 0) {
        return std::strerror(errno);
    }
    return std::nullopt;
}

// With --report -, standard output is the report's alone: what the program
// prints goes to standard error from here on. The report's own descriptor, or
// the reason it cannot be had.
int reportOnStandardOutput() {
    const int report = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (report < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        throw std::runtime_error(std::string("cannot keep standard output for the report: ") + std::strerror(errno));
    }
    return report;
}

// A file the run cannot use, found while the command line is read: told
// without the pointer to --help (fileError).
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using tervane::command_line::UsageError;

// The command line, every check done: what run() takes.
struct Settings {
    RunnerConfiguration configuration;
    std::shared_ptr<StartMeasurementParameters> parameters = std::make_shared<StartMeasurementParameters>();
    std::optional<std::string> command;
    std::optional<std::string> reportFile;
    bool deviceFacts = false;
    bool noController = false;
    // A measurement (--controller or --control-document), else the device facts and --run's command.
    bool measure = false;
};

// The options as given, before their checks.
struct Given {
    // The options on the command line, by name: the rules of checkCombinations tie them.
    std::set<std::string> named;
    std::optional<std::string> startParametersFile;
    std::optional<std::string> javaClientTokenFile;
    std::optional<std::string> logLevel;
    std::optional<std::string> logFile;
    std::string controllerUrl;
    std::string agentUuid;
};

// --java-client-token-file: the token, for the older Java client's tasks.
void readJavaClientToken(const std::string& file) {
    if (const auto why = tervane::command_line::unusableInputFile(file)) {
        throw UsageError("--java-client-token-file: " + *why);
    }
    try {
        std::string token = FileHelper::readFromFile(file);
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        JavaTaskConfiguration::setClientToken(token);
    } catch (const std::exception& e) {
        throw FileError("cannot read the Java client token from " + file + ": " + e.what());
    }
}

// --log-level: a number from 1 to 8.
std::optional<int> logLevelOf(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() || value < 1 || value > 8) {
        throw UsageError("--log-level wants a number from 1 to 8, not \"" + *text + "\"");
    }
    return value;
}

// --log-level and --log-file: the log's channels and level.
void takeLogChannels(RunnerConfiguration& configuration, const std::optional<int>& level,
                     const std::optional<std::string>& logFile) {
    // The console: the log's warnings and errors unless the level says
    // otherwise, never the lines of what the program tells in its own words.
    LogChannelConfiguration console{"ConsoleChannel", "", ""};
    console.withoutToldLines = true;
    console.level = logFile || !level ? defaultConsoleLogLevel : *level;
    if (!logFile) {
        configuration.logChannels = {console};
        configuration.logLevel = console.level;
        return;
    }
    if (auto refusal = notRegularFile("the log file", *logFile)) {
        throw UsageError(*refusal);
    }
    // Opened once now, so that a missing folder is told here and not by
    // every line the run would log.
    if (!std::ofstream(*logFile, std::ios::app)) {
        throw UsageError("cannot write the log file " + *logFile + ": " + std::strerror(errno));
    }
    LogChannelConfiguration fileChannel{"FileChannel", *logFile, ""};
    fileChannel.level = level.value_or(defaultFileLogLevel);
    configuration.logChannels = {fileChannel, console};
    configuration.logLevel = std::max(fileChannel.level, console.level);
}

// An address from outside, refused when it cannot be a server's.
void checkAddress(const std::string& what, const std::string& address) {
    if (auto refusal = refusalOf(what, address)) throw UsageError(*refusal);
}

// The files the run reads or writes must be of a kind it can use.
void checkFileKinds(const RunnerConfiguration& configuration, const Given& given,
                    const std::optional<std::string>& reportFile) {
    for (const auto& [what, path] : {std::pair<const char*, const std::string&>{"the agent identifier file",
                                                                               configuration.agentUuidFile},
                                     {"the control document", configuration.lmapControlDtoFile}}) {
        if (path.empty()) continue;
        if (auto refusal = notRegularFile(what, path)) throw UsageError(*refusal);
    }
    if (given.startParametersFile) {
        if (auto refusal = notRegularFile("the start parameters file", *given.startParametersFile)) {
            throw UsageError(*refusal);
        }
    }
    if (reportFile && *reportFile != reportToStandardOutput) {
        if (auto refusal = unwritableReport(*reportFile)) throw UsageError(*refusal);
    }
}

// --control-document: read now, so that one that cannot serve is told
// before anything runs, with its name and the reason.
void checkControlDocument(const std::string& file) {
    std::vector<std::string> unused;
    const auto unusable =
        unusableJsonFile(file, [&unused](const std::string& text) { unused = ControlDocumentFile::unusedParts(text); });
    if (unusable) {
        throw FileError("cannot read the control document " + file + ": " + *unusable);
    }
    // A part that would not run would go without a word: none runs then.
    if (!unused.empty()) {
        std::string message = "the control document " + file + " has parts that a run would not use:";
        for (const auto& part : unused) message += "\n  " + part;
        throw FileError(message);
    }
}

// --start-parameters: the start request, read as --control-document.
void readStartParameters(const std::string& file, StartMeasurementParameters& parameters) {
    const auto unusable = unusableJsonFile(
        file, [&](const std::string& text) { parameters = parseStartMeasurementParameters(text); });
    if (unusable) {
        throw FileError("cannot read the start parameters " + file + ": " + *unusable);
    }
}

// What the command line asks for, taken as a whole: an option that the chosen kind of run would
// not use, or one that another overrules, would be taken without a word. Refused (UsageError),
// naming both, before any file is read.
void checkCombinations(const std::set<std::string>& named) {
    const auto has = [&named](const char* name) { return named.count(name) != 0; };
    if (has("controller") && has("no-controller")) {
        throw UsageError("--controller and --no-controller exclude each other: --no-controller asks the controller "
                         "for nothing");
    }
    if (has("no-controller") && !has("control-document")) {
        throw UsageError("--no-controller needs --control-document FILE: without a controller the run's tasks come "
                         "from that file");
    }
    // Without either, the program shows the device facts (and runs --run's command) only.
    if (!has("controller") && !has("control-document")) {
        for (const char* name : {"start-parameters", "agent-uuid", "agent-uuid-file", "collector", "basic-auth",
                                 "qos-token-suffix", "executor", "java-client-token-file", "report"}) {
            if (has(name)) {
                throw UsageError(std::string("--") + name +
                                 " needs --controller URL or --control-document FILE: without either, vyl-measure "
                                 "runs no measurement and only shows the device facts");
            }
        }
    }
    // A given identifier is neither read from the file nor replaced by a registration.
    if (has("agent-uuid") && has("agent-uuid-file")) {
        throw UsageError("--agent-uuid and --agent-uuid-file exclude each other: the file would be neither read nor "
                         "written");
    }
}

// The places of the run's servers and its report, from the command line and the start request.
void takeServers(Settings& settings, const Given& given) {
    auto& configuration = settings.configuration;
    auto& parameters = *settings.parameters;
    // A run without a controller has only the places named here for its
    // report: without one, all it measured would be thrown away.
    if (settings.noController && !configuration.lmapControlDtoFile.empty() && !settings.reportFile &&
        configuration.overrideCollectorUrl.empty() && !parameters.overrideCollectorUrl) {
        throw UsageError(
            "--no-controller with --control-document needs --report FILE or --collector URL: without a controller "
            "there is no collector, and the report of the run would be thrown away");
    }
    // The credentials go to the controller and the collector only.
    if (settings.noController && configuration.useBasicAuth && configuration.overrideCollectorUrl.empty() &&
        !parameters.overrideCollectorUrl) {
        throw UsageError(
            "--basic-auth with --no-controller needs --collector URL (or the start request's overrideCollectorUrl): "
            "without a controller or a collector no server would get its credentials");
    }
    if (!settings.measure) return;
    if (!given.controllerUrl.empty()) parameters.controllerUrl = given.controllerUrl;
    if (!given.agentUuid.empty()) parameters.agentUuid = given.agentUuid;
    if (!settings.noController && !parameters.controllerUrl.empty()) {
        checkAddress("the controller address", parameters.controllerUrl);
    }
    if (parameters.overrideCollectorUrl) {
        checkAddress("the collector address", *parameters.overrideCollectorUrl);
    }
    configuration.agentUuid = parameters.agentUuid;
    configuration.controllerUrl = settings.noController ? std::string() : parameters.controllerUrl;
    if (parameters.overrideCollectorUrl && configuration.overrideCollectorUrl.empty()) {
        configuration.overrideCollectorUrl = *parameters.overrideCollectorUrl;
    }
    configuration.startMeasurementParameters = given.startParametersFile ? settings.parameters : nullptr;
}

// The command line into `settings`, every refusal made here (UsageError,
// FileError), before anything runs; false for --help and --version, which
// have answered. (The runner's configuration is neither copied nor moved.)
bool parse(int argc, char** argv, Settings& settings) {
    Given given;
    auto& configuration = settings.configuration;
    configuration.useLogPattern = true;
    configuration.logReport = false;
    // Each option once (but --executor).
    tervane::command_line::Options options("vyl-measure", usage);
    auto& named = given.named;
    const auto value = [&options, &named](const char* name, auto& target) {
        options.value(name, [&named, name, &target](const std::string& text) {
            named.insert(name);
            target = text;
        });
    };
    const auto flag = [&options, &named](const char* name, bool& target) {
        options.flag(name, [&named, name, &target] {
            named.insert(name);
            target = true;
        });
    };
    options.eachOnce();
    value("controller", given.controllerUrl);
    value("start-parameters", given.startParametersFile);
    value("agent-uuid", given.agentUuid);
    value("agent-uuid-file", configuration.agentUuidFile);
    value("control-document", configuration.lmapControlDtoFile);
    flag("no-controller", settings.noController);
    value("collector", configuration.overrideCollectorUrl);
    flag("basic-auth", configuration.useBasicAuth);
    value("qos-token-suffix", configuration.qosControlTokenSuffix);
    options.repeatable("executor", [&configuration, &named](const std::string& assignment) {
        named.insert("executor");
        const auto equals = assignment.find('=');
        if (equals == std::string::npos || equals == 0) {
            throw UsageError("--executor wants NAME=PATH, not " + assignment);
        }
        configuration.executorNames[assignment.substr(0, equals)] = assignment.substr(equals + 1);
    });
    value("java-client-token-file", given.javaClientTokenFile);
    value("log-level", given.logLevel);
    value("log-file", given.logFile);
    value("report", settings.reportFile);
    flag("device-facts", settings.deviceFacts);
    value("run", settings.command);
    if (!options.parseOrThrow(argc, argv, std::cout)) {
        return false;
    }
    checkCombinations(named);
    if (given.javaClientTokenFile) readJavaClientToken(*given.javaClientTokenFile);
    takeLogChannels(configuration, logLevelOf(given.logLevel), given.logFile);
    if (named.count("controller") != 0) checkAddress("--controller", given.controllerUrl);
    if (named.count("collector") != 0) checkAddress("--collector", configuration.overrideCollectorUrl);
    checkFileKinds(configuration, given, settings.reportFile);
    if (!configuration.lmapControlDtoFile.empty()) checkControlDocument(configuration.lmapControlDtoFile);
    if (given.startParametersFile) {
        readStartParameters(*given.startParametersFile, *settings.parameters);
    } else {
        // Without a start request every part of the control document runs.
        settings.parameters->performQos = true;
    }
    settings.measure = named.count("controller") != 0 || named.count("control-document") != 0;
    takeServers(settings, given);
    return true;
}

// The log, as the settings say.
void setUpLog(RunnerConfiguration& configuration) {
    // The console has the log's error lines: the command runner's own echo
    // of them to standard output would tell each twice.
    CommandLineHelper::echoToStandardOutput = false;
    LoggerConfigurationHelper::initializeLogger(&configuration);
}

// --report: the report, written where it names as it is made; `written` once it is.
// The report's text is made for the file alone: without one, the post makes its own.
void keepReport(RunnerConfiguration& configuration, const std::string& reportFile, int reportFd, bool& written) {
    configuration.onReport = [&reportFile, reportFd, &written](const std::string& report) {
        const auto failure = reportFd >= 0 ? writeAll(reportFd, report + "\n") : writeReport(reportFile, report + "\n");
        std::lock_guard lock(printMutex);
        if (!failure) {
            written = true;
            std::cout << "Report written to " << reportPlace(reportFile) << std::endl;
        } else {
            std::cerr << "vyl-measure: cannot write the report " << (reportFd >= 0 ? "to " : "")
                      << reportPlace(reportFile) << ": " << *failure << std::endl;
        }
    };
}

void printSummary(const tervane::vyl_measure::RunSummary& summary) {
    if (summary.taken()) std::cout << "\n";
    for (const auto& line : summary.lines()) std::cout << line << "\n";
    std::cout << std::flush;
}

// What became of a measurement that ended after `seconds`: its lines, the
// summary, and the exit status. Under printMutex.
int tellOutcome(const Settings& settings, const std::unique_ptr<ApiResponse<MeasurementResultResponse>>& answer,
                double seconds, const tervane::vyl_measure::RunSummary& summary, bool reportWritten,
                const StopListener& stopListener) {
    const auto& configuration = settings.configuration;
    // 0 when every task finished, 3 when the report went out without some.
    const int measuredStatus = summary.allFinished() ? 0 : 3;
    std::cout << std::fixed << std::setprecision(1);
    const bool noCollector = configuration.collectorUrl.empty() && configuration.overrideCollectorUrl.empty();
    if (answer && !answer->data.uuid.empty()) {
        std::cout << "\nMeasurement done in " << seconds << " s\n"
                  << "  agent identifier            " << configuration.agentUuid << "\n"
                  << "  measurement uuid            " << answer->data.uuid << "\n"
                  << "  open data uuid              " << answer->data.open_data_uuid << "\n"
                  << "  certified measurement uuid  " << answer->data.certified_measurement_uuid.value_or("(none)")
                  << "\n";
        printSummary(summary);
        return settings.reportFile && !reportWritten ? 1 : measuredStatus;
    }
    if (!answer && reportWritten && noCollector) {
        // Nowhere to post it: the report in the file is the run's outcome.
        std::cout << "\nMeasurement done in " << seconds << " s; no collector to post the report to\n";
        printSummary(summary);
        return measuredStatus;
    }
    std::cout << "\n";
    if (const auto [signal, whilePosting] = stopListener.stop(); signal != 0 && !whilePosting) {
        std::cout << "No result: the measurement was stopped by the user after " << seconds
                  << " s; nothing was posted\n";
        printSummary(summary);
        return 128 + signal;
    }
    if (summary.taken() && summary.withResult() == 0) {
        std::cout << "No result: no task gave a result after " << seconds << " s, so nothing was posted\n";
    } else if (MeasurementExecutorService::get()->reportPostStarted()) {
        std::cout << "No result: the collector "
                  << (answer ? "answered without a measurement identifier" : "did not take the report") << " after "
                  << seconds << " s";
        if (!answer) {
            // A refused report is the measurement's only trace but for a kept copy.
            std::cout << " (the failed request is told above); "
                      << (reportWritten ? "the report is kept in " + reportPlace(*settings.reportFile)
                                        : std::string("the report is lost: --report FILE keeps it when the collector "
                                                      "does not take it"));
        }
        std::cout << "\n";
    } else if (noCollector && summary.withResult() > 0) {
        std::cout << "No result: no collector address (the controller named none, nor did --collector) after "
                  << seconds << " s; the report was not posted\n";
    } else {
        std::cout << "No result: the run ended without a report after " << seconds << " s (the log says why)\n";
    }
    printSummary(summary);
    return 1;
}

// Where the run found no control document, and where to look for the reason. Under printMutex.
std::string noControlDocument(const Settings& settings) {
    const auto& configuration = settings.configuration;
    const std::string why = requestFailureTold ? " (the failed request is told above)" : " (the log says why)";
    if (configuration.controllerUrl.empty()) {
        return "the control document " + configuration.lmapControlDtoFile + " could not be read" + why;
    }
    return "no control document from the controller at " + LogMasking::maskAddress(configuration.controllerUrl) + why;
}

// One measurement as the settings say, from the log's set-up to the summary.
int measure(Settings& settings) {
    auto& configuration = settings.configuration;
    const int reportFd = settings.reportFile == reportToStandardOutput ? reportOnStandardOutput() : -1;
    // Before any other thread: see StopListener.
    StopListener stopListener;
    setUpLog(configuration);
    if (settings.deviceFacts) printDeviceFacts();
    if (settings.command) runCommand(*settings.command);

    // Every failed request to the controller or the collector is told with
    // its cause, beside whatever the run prints of its outcome.
    HttpConnectionService::get().setFailureListener([](const std::string& failure) {
        std::lock_guard lock(printMutex);
        requestFailureTold = true;
        std::cerr << "vyl-measure: request failed: " << failure << std::endl;
    });
    bool reportWritten = false;
    if (settings.reportFile) keepReport(configuration, *settings.reportFile, reportFd, reportWritten);
    tervane::vyl_measure::RunSummary summary;
    configuration.onTaskOutcomes = [&summary](const std::vector<TaskOutcome>& outcomes) {
        summary.take(outcomes);
        std::lock_guard lock(printMutex);
        speedLines.flush();
    };
    installProgressPrinters();
    std::cout << "Running a measurement against "
              << (settings.noController ? "(no controller)" : LogMasking::maskAddress(configuration.controllerUrl))
              << std::endl;
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<ApiResponse<MeasurementResultResponse>> answer;
    // --control-document runs its file also with a controller, which then serves the
    // registration only: a document fetched from it would replace the file's.
    const bool fetchDocument = !settings.noController && configuration.lmapControlDtoFile.empty();
    try {
        answer = MeasurementExecutorService::get()->executeFullMeasurement(configuration, true, fetchDocument,
                                                                          !settings.noController);
    } catch (const std::exception& e) {
        std::lock_guard lock(printMutex);
        speedLines.flush();
        std::cout << "Measurement failed: " << e.what() << std::endl;
        // A stop while the document loads sends no further request, and so leaves no document.
        if (const int signal = stopListener.stop().first; signal != 0) {
            std::cout << "No result: the measurement was stopped by the user before its tasks ran; nothing was "
                         "posted"
                      << std::endl;
            return 128 + signal;
        }
        // The library's words name its own state; the user wants to know what to look at.
        if (!configuration.lmapControlDto) {
            std::cout << "No result: " << noControlDocument(settings) << "; no task ran, nothing was posted"
                      << std::endl;
        }
        return 1;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
        1000.0;
    std::lock_guard lock(printMutex);
    speedLines.flush();
    return tellOutcome(settings, answer, seconds, summary, reportWritten, stopListener);
}

// The settings' work: a measurement, or the device facts and --run's command.
int run(Settings& settings) {
    if (!settings.measure) {
        setUpLog(settings.configuration);
        printDeviceFacts();
        return settings.command ? runCommand(*settings.command) : 0;
    }
    return measure(settings);
}

// The program but for the check of its standard output.
int runProgram(int argc, char** argv) {
    Settings settings;
    try {
        if (!parse(argc, argv, settings)) return 0;
    } catch (const UsageError& e) {
        return usageError(e.what());
    } catch (const FileError& e) {
        return fileError(e.what());
    }
    return run(settings);
}

}  // namespace

int main(int argc, char** argv) {
    auto& output = tervane::vyl_measure::CheckedOutput::install();
    const int status = runProgram(argc, argv);
    // What did not reach standard output (the summary, the run's own lines) is
    // lost to its reader: no success then.
    if (const auto failure = output.failure()) {
        std::cerr << "vyl-measure: cannot write to standard output: " << *failure << std::endl;
        return status == 0 ? 1 : status;
    }
    return status;
}
