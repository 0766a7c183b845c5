#include "Runner/HostProgram.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "Runner/AppDelegate.h"
#include "Runner/HostServices.h"
#include "Runner/MainFlutterWindow.h"
#include "platform_flutter/FlutterEngine.h"
#include "platform_flutter/SocketMessengerServer.h"
#include "platform_foundation/MainQueue.h"

namespace tervane::host {

namespace flutter = platform::flutter;
namespace foundation = platform::foundation;

const char* const hostUsage =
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
    "  -h, --help                 this text\n"
    "Console lines go to standard output, diagnostics to standard error. SIGINT or SIGTERM end\n"
    "the host. The line format of the socket is in macos/Runner/README.md.\n";

bool parseHostOptions(const std::vector<std::string>& arguments, HostOptions& options, std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const auto value = [&](std::string& out) {
            if (i + 1 >= arguments.size()) {
                error = argument + " needs a value";
                return false;
            }
            out = arguments[++i];
            return true;
        };
        std::string text;
        if (argument == "-h" || argument == "--help") {
            options.help = true;
        } else if (argument == "--socket") {
            if (!value(text)) return false;
            options.socketPath = text;
        } else if (argument == "--socket-file") {
            if (!value(text)) return false;
            options.socketFile = text;
        } else if (argument == "--main-interface") {
            if (!value(text)) return false;
            const auto kind = flutter::parseMainInterface(text);
            if (!kind) {
                error = "--main-interface takes flutter, none or plain, not " + text;
                return false;
            }
            options.mainInterface = *kind;
        } else if (argument == "--quit-when-detached") {
            options.quitWhenDetached = true;
        } else if (argument == "--qos-token-suffix") {
            if (!value(text)) return false;
            options.qosTokenSuffix = text;
        } else if (argument == "--qos-token-suffix-file") {
            if (!value(text)) return false;
            std::ifstream in(text);
            std::string line;
            if (!in || !std::getline(in, line)) {
                error = "cannot read " + text;
                return false;
            }
            options.qosTokenSuffix = line;
        } else {
            error = "unknown argument " + argument;
            return false;
        }
    }
    return true;
}

namespace {

void writeSocketFile(const std::filesystem::path& file, const std::filesystem::path& socket) {
    // Written whole under another name first, so a reader never sees half a path.
    const std::filesystem::path partial = file.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << socket.string() << "\n";
        if (!out) throw std::runtime_error("cannot write " + partial.string());
    }
    std::filesystem::rename(partial, file);
}

}  // namespace

int runHost(const HostOptions& options) {
    // The signals that end the host are taken by a thread of their own; every
    // other thread starts after this and inherits the mask.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<flutter::PrivateSocketDirectory> directory;
    std::filesystem::path socketPath = options.socketPath;
    if (socketPath.empty()) {
        directory = std::make_unique<flutter::PrivateSocketDirectory>();
        socketPath = directory->socketPath();
    }
    auto server = std::make_shared<flutter::SocketMessengerServer>(flutter::SocketMessengerOptions{socketPath});
    try {
        server->start();
        if (!options.socketFile.empty()) writeSocketFile(options.socketFile, server->socketPath());
    } catch (const std::exception& error) {
        std::cerr << "vyl-host: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "vyl-host: channels on " << server->socketPath().string() << "\n";
    flutter::FlutterEngine::setDefaultBinaryMessenger(server);

    flutter::Application application;
    std::thread([endSignals, &application] {
        int received = 0;
        if (sigwait(&endSignals, &received) == 0) {
            application.terminate();
        }
    }).detach();

    if (options.qosTokenSuffix) {
        wrapper::VylService::setQosControlTokenSuffix(foundation::String::withUTF8Bytes(*options.qosTokenSuffix));
    }
    auto delegate = AppDelegate::create();
    if (options.quitWhenDetached) {
        server->setCloseHandler([&application](flutter::SessionEnd end) {
            if (end == flutter::SessionEnd::Stopped) return;
            for (const auto& window : application.windows()) {
                window->close();
            }
            // Without a window nothing else ends the application.
            application.terminate();
        });
    }
    flutter::LaunchOptions launch;
    launch.mainInterface = options.mainInterface;
    launch.makeMainWindow = [] { return std::make_shared<MainFlutterWindow>(); };
    const int status = application.run(delegate, std::move(launch));

    server->setCloseHandler(nullptr);
    server->stop();
    flutter::FlutterEngine::setDefaultBinaryMessenger(nullptr);
    directory.reset();
    std::cerr << "vyl-host: ended\n";
    // A measurement may still run on a background thread; the process ends
    // under it without running the destructors of the process-wide objects
    // it uses.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tervane::host
