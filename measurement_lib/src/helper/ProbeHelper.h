#pragma once

#include <optional>
#include <string>
#include <vector>

#include "helper/CommandLineHelper.h"

namespace Poco {
class Logger;
}  // namespace Poco

namespace tervane::measurement_library {

// Facts of the device that measures, each asked anew from a shell command
// through CommandLineHelper (5 s at most per command; one shell reads it), and the ending of
// external measurement programs that are left over.
//
// No operation throws for a command that fails: a fact then is empty (the
// board identifier the fifteen zeros). Every operation may be called from any
// thread and blocks it while its command runs.
class ProbeHelper {
public:
    static std::optional<std::string> getHostname();
    static std::optional<std::string> getOsName();
    static std::optional<std::string> getOsVersion();
    static std::optional<std::string> getModel();
    static std::optional<std::string> getCodeName();

    // The platform UUID of the machine, or "000000000000000" when it cannot be told.
    static std::string getBoardId();

    // The image name and build time of a probe image; empty on a machine that is none.
    static std::optional<std::string> getImageName();
    static std::optional<std::string> getImageBuildTimestampStr();

    // The second ":"-separated piece of `text` without surrounding white space;
    // empty for an empty argument or a text without a colon.
    static std::optional<std::string> splitColonReturnSecondPart(std::optional<std::string> text);

    // A build time as UTC: "Z" appended unless it already ends in one.
    static std::optional<std::string> withZuluSuffix(std::optional<std::string> timestamp);

    // Sends SIGKILL to the process groups of the external programs that
    // CommandLineHelper is running, program by program, and logs what it
    // ended: a program's line for each group of it that was ended, and a last
    // line with the number of groups ended, or that none was. Other commands
    // (device facts, command tasks) are left to their own deadline. Nothing is
    // looked up or killed by name: processes this library did not start are
    // never touched. Returns the groups it ended, without waiting for the
    // programs' calls to end.
    static std::vector<RunningProcessGroup> killAllExternalPrograms();

    static Poco::Logger& getLogger();
};

}  // namespace tervane::measurement_library
