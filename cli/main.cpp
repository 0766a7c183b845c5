// vyl-measure: runs the measurement core from a shell.
//
// For now it shows what the core knows about this device and runs one command
// line through the core's command runner, logging with the run's pattern.

#include <Poco/Logger.h>

#include <chrono>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <utility>
#include <optional>
#include <string>

#include "RunnerConfiguration.h"
#include "helper/CommandLineHelper.h"
#include "helper/LoggerConfigurationHelper.h"
#include "helper/ProbeHelper.h"

using namespace tervane::measurement_library;

namespace {

void printUsage() {
    std::cout << "usage: vyl-measure [--device-facts] [--run COMMAND] [--log-level N]\n"
                 "  --device-facts   print the facts the measurement reports about this device (default)\n"
                 "  --run COMMAND    run COMMAND through the command runner (5 s time-out) and print its output\n"
                 "  --log-level N    root log level, 1 (fatal) .. 8 (trace); default 6\n";
}

std::string orNone(const std::optional<std::string>& value) { return value ? *value : std::string("(unknown)"); }

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> command;
    int logLevel = 6;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage();
            return 0;
        } else if (arg == "--run" && i + 1 < argc) {
            command = argv[++i];
        } else if (arg == "--log-level" && i + 1 < argc) {
            logLevel = std::stoi(argv[++i]);
        } else if (arg == "--device-facts") {
        } else {
            std::cerr << "unknown argument: " << arg << "\n";
            printUsage();
            return 2;
        }
    }

    RunnerConfiguration configuration;
    configuration.logLevel = logLevel;
    configuration.useLogPattern = true;
    LoggerConfigurationHelper::initializeLogger(&configuration);
    Poco::Logger& logger = Poco::Logger::get("vyl-measure");
    logger.information("collecting device facts");

    // Ask every fact first: the look-ups log as they go, and the table below
    // should come out in one piece.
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

    if (command) {
        try {
            auto result = CommandLineHelper::executeOnCommandLine(*command, std::chrono::seconds(5), "", "", "", true);
            std::cout << "Command: " << *command << "\n"
                      << "  exit code " << result->exitCode << (result->timedOut ? " (timed out)" : "") << "\n"
                      << "  output:\n" << result->output << "\n";
        } catch (const std::exception& e) {
            std::cout << "Command failed: " << e.what() << "\n";
            return 1;
        }
    }
    return 0;
}
