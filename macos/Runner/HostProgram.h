#pragma once

// The host process: serves the channels to the user interface over a Unix
// socket (never on standard output, which carries the console lines), runs
// the application until it is told to end (SIGINT, SIGTERM, or the main
// window closing), and ends with the socket file it made removed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform_flutter/Application.h"

namespace tervane::host {

struct HostOptions {
    // Empty: channels.sock in a private directory of its own.
    std::filesystem::path socketPath;
    // Where the socket's path is written once the host listens (for scripts).
    std::filesystem::path socketFile;
    platform::flutter::MainInterface mainInterface = platform::flutter::MainInterface::FlutterWindow;
    // The main window closes (and the application ends) when the user
    // interface detaches.
    bool quitWhenDetached = false;
    // The rest of the QoS control token after the agent identifier.
    std::optional<std::string> qosTokenSuffix;
};

// The whole process; returns its exit status.
int runHost(const HostOptions& options);

}  // namespace tervane::host
