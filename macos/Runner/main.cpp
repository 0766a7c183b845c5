// vyl-host: the application host. Serves the user interface's channels as
// JSON lines over a Unix socket; see README.md.

#include <fstream>
#include <string>

#include "Runner/HostProgram.h"
#include "platform_command_line/CommandLine.h"
#include "platform_command_line/InputFile.h"

namespace {

namespace flutter = tervane::platform::flutter;

const std::string usage = std::string(
    "usage: vyl-host [options]\n"
    "  --socket PATH              serve the channels on this Unix socket (default: channels.sock\n"
    "                             in a new private directory)\n"
    "  --socket-file FILE         write the socket's path to FILE once the host listens\n"
    "  --main-interface KIND      flutter (default), none (no main window) or plain (a window\n"
    "                             whose content is not the Flutter user interface)\n"
    "  --quit-when-detached       close the main window, and so end, when the user interface\n"
    "                             detaches\n"
    "  --qos-token-suffix TEXT    the rest of the QoS control token after the agent identifier\n"
    "  --qos-token-suffix-file F  the same, read from the first line of F\n"
    "  --version                  the program's version\n"
    "  -h, --help                 this text\n"
    "Options take their value as --option VALUE or --option=VALUE. Console lines go to standard\n"
    "output, diagnostics to standard error. SIGINT or SIGTERM end the host. The channels and\n"
    "the line format of the socket, with a session to try: ") +
    VYL_HOST_README + "\n";

}  // namespace

int main(int argc, char** argv) {
    tervane::host::HostOptions options;
    tervane::command_line::Options commandLine("vyl-host", usage);
    using V = const std::string&;
    commandLine.value("socket", [&](V v) { options.socketPath = v; })
        .value("socket-file", [&](V v) { options.socketFile = v; })
        .value("main-interface", [&](V v) {
            const auto kind = flutter::parseMainInterface(v);
            if (!kind) {
                commandLine.fail("--main-interface takes flutter, none or plain, not " + v);
            }
            options.mainInterface = *kind;
        })
        .flag("quit-when-detached", [&] { options.quitWhenDetached = true; })
        .value("qos-token-suffix", [&](V v) { options.qosTokenSuffix = v; })
        .value("qos-token-suffix-file", [&](V v) {
            if (const auto why = tervane::command_line::unusableInputFile(v)) {
                commandLine.fail("--qos-token-suffix-file: " + *why);
            }
            std::ifstream in(v);
            std::string line;
            std::getline(in, line);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) {
                commandLine.fail("--qos-token-suffix-file: the first line of " + v + " is empty");
            }
            options.qosTokenSuffix = line;
        });
    commandLine.parse(argc, argv);
    return tervane::host::runHost(options);
}
