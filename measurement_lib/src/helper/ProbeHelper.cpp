#include "helper/ProbeHelper.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include "helper/CommandLineHelper.h"

namespace tervane::measurement_library {

namespace {

// Fixed texts without outside values, each read by one shell as it stands
// (CommandText::AsGiven): one shell start per fact, not two.
constexpr const char* boardIdCommand =
    R"cmd(ioreg -rd1 -c IOPlatformExpertDevice | awk '/IOPlatformUUID/ { split($0, line, "\""); printf("%s\n", line[4]); }')cmd";
// The image facts come from files that only probe images carry.
constexpr const char* imageFile = "/etc/tervane/tervane.cfg";
constexpr const char* imageNameCommand =
    R"cmd(cat /etc/tervane/tervane.cfg | grep IMG_NAME | sed -r 's/^.*="(.*)"$/\1/')cmd";
constexpr const char* releaseFile = "/etc/os-release";
constexpr const char* imageBuildTimestampCommand =
    R"cmd(cat /etc/os-release | grep BUILD_TIMESTAMP | sed -r 's/^.*="(.*)"$/\1/')cmd";
constexpr const char* noBoardId = "000000000000000";

std::optional<std::string> answerOf(const std::string& command) {
    return CommandLineHelper::simpleExecOptional(command, false, CommandText::AsGiven);
}

// The answer of a command that reads `file`; none, and no command run, when
// the file is absent: that is the normal case off a probe image, not a failure
// for the command runner to echo and log as an error.
std::optional<std::string> answerFromFile(Poco::Logger& logger, const char* file, const std::string& command) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        poco_debug_f1(logger, "%s is absent: no image fact from it", std::string(file));
        return std::nullopt;
    }
    return answerOf(command);
}

std::string fileNameOf(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// Whether a word of the command, stripped of quoting, names a file called `fileName`.
bool commandRunsProgram(const std::string& command, const std::string& fileName) {
    if (fileName.empty()) {
        return false;
    }
    constexpr std::string_view separators = " \t\n;|&()<>";
    constexpr std::string_view quoting = "'\"\\";
    std::size_t position = 0;
    while (position < command.size()) {
        const std::size_t begin = command.find_first_not_of(separators, position);
        if (begin == std::string::npos) {
            break;
        }
        std::size_t end = command.find_first_of(separators, begin);
        if (end == std::string::npos) {
            end = command.size();
        }
        std::string word;
        for (const char c : std::string_view(command).substr(begin, end - begin)) {
            if (quoting.find(c) == std::string_view::npos) {
                word += c;
            }
        }
        const std::size_t slash = word.rfind('/');
        if ((slash == std::string::npos ? word : word.substr(slash + 1)) == fileName) {
            return true;
        }
        position = end;
    }
    return false;
}

std::string describe(const std::vector<RunningProcessGroup>& killed) {
    std::string text;
    for (const auto& group : killed) {
        if (!text.empty()) {
            text += ", ";
        }
        text += "killed process group " + std::to_string(group.processGroupId) + " (" + group.command + ")";
    }
    return text;
}

}  // namespace

Poco::Logger& ProbeHelper::getLogger() {
    static Poco::Logger& logger = Poco::Logger::get("ProbeHelper");
    return logger;
}

std::optional<std::string> ProbeHelper::getHostname() {
    return answerOf("hostname");
}

std::optional<std::string> ProbeHelper::getOsName() {
    return answerOf("sw_vers -productName");
}

std::optional<std::string> ProbeHelper::getOsVersion() {
    return answerOf("sw_vers -productVersion");
}

std::optional<std::string> ProbeHelper::getModel() {
    return splitColonReturnSecondPart(answerOf("system_profiler SPHardwareDataType | grep 'Model Name'"));
}

std::optional<std::string> ProbeHelper::getCodeName() {
    return splitColonReturnSecondPart(answerOf("system_profiler SPHardwareDataType | grep 'Model Identifier'"));
}

std::string ProbeHelper::getBoardId() {
    try {
        if (auto boardId = answerOf(boardIdCommand)) {
            return *boardId;
        }
    } catch (const std::exception& exception) {
        poco_warning_f1(getLogger(), "Could not get boardid (exception: '%s'), returning 000000000000000",
                        std::string(exception.what()));
    } catch (...) {
        poco_warning(getLogger(), "Could not get boardid (unknown exception), returning 000000000000000");
    }
    return noBoardId;
}

std::optional<std::string> ProbeHelper::getImageName() {
    return answerFromFile(getLogger(), imageFile, imageNameCommand);
}

std::optional<std::string> ProbeHelper::getImageBuildTimestampStr() {
    return withZuluSuffix(answerFromFile(getLogger(), releaseFile, imageBuildTimestampCommand));
}

std::optional<std::string> ProbeHelper::splitColonReturnSecondPart(std::optional<std::string> text) {
    if (!text) {
        return std::nullopt;
    }
    try {
        const std::size_t firstColon = text->find(':');
        if (firstColon == std::string::npos) {
            return std::nullopt;
        }
        const std::size_t secondColon = text->find(':', firstColon + 1);
        std::string piece = text->substr(firstColon + 1, secondColon == std::string::npos
                                                             ? std::string::npos
                                                             : secondColon - firstColon - 1);
        constexpr const char* whiteSpace = " \t\n\r\f\v";
        const std::size_t first = piece.find_first_not_of(whiteSpace);
        if (first == std::string::npos) {
            return std::string();
        }
        return piece.substr(first, piece.find_last_not_of(whiteSpace) - first + 1);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> ProbeHelper::withZuluSuffix(std::optional<std::string> timestamp) {
    if (timestamp && !timestamp->ends_with('Z')) {
        *timestamp += 'Z';
    }
    return timestamp;
}

std::vector<RunningProcessGroup> ProbeHelper::killAllExternalPrograms() {
    struct Program {
        const char* logLine;
        std::string fileName;
    };
    const Program programs[] = {
        {"Killing vyl-client: %s", "vyl-client"},
        {"Killing kwiv: %s", "kwiv"},
        {"Killing iperf3: %s", "iperf3"},
        {"Killing browsertime: %s", "browsertime"},
        {"Killing node: %s", "node"},
        {"Killing chromium: %s", fileNameOf("/usr/bin/chromium")},
        {"Killing chromium-bin: %s", fileNameOf("/usr/lib/chromium/chromium-bin")},
        {"Killing chromedriver: %s", fileNameOf("/usr/bin/chromedriver")},
        {"Killing miniooni: %s",
         fileNameOf(CommandLineHelper::getExecutorForName("MEASUREMENT_KIT", "/usr/bin/miniooni"))},
    };

    Poco::Logger& logger = getLogger();
    poco_information(logger, "Trying to kill some processes to clean up:");
    // A group is named once, under the first program it runs. A program's
    // line is logged only for groups of ours that were ended: nothing else
    // is looked for, so a line about a program we never touched would read
    // as if it had been killed by name.
    std::set<pid_t> handled;
    std::vector<RunningProcessGroup> ended;
    for (const auto& program : programs) {
        const auto killed = CommandLineHelper::killRunningProcessGroups([&](const RunningProcessGroup& group) {
            return !handled.contains(group.processGroupId) && commandRunsProgram(group.command, program.fileName);
        });
        for (const auto& group : killed) {
            handled.insert(group.processGroupId);
        }
        ended.insert(ended.end(), killed.begin(), killed.end());
        if (!killed.empty()) {
            poco_information_f1(logger, program.logLine, describe(killed));
        }
    }
    // Commands that run none of these programs (device-fact look-ups, command
    // tasks) are left to finish on their own deadline.
    if (handled.empty()) {
        const auto running = CommandLineHelper::runningProcessGroups().size();
        if (running == 0) {
            poco_information(logger, "ended no process group: this program runs no command now");
        } else {
            poco_information_f1(logger, "ended no process group: none of the %s this program runs now is one of those",
                                std::to_string(running) + (running == 1 ? " command" : " commands"));
        }
    } else {
        poco_information_f1(logger, "ended %s of the process groups this program started",
                            std::to_string(handled.size()));
    }
    return ended;
}

}  // namespace tervane::measurement_library
