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
