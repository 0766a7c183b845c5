// vyl-host: the application host. Serves the user interface's channels as
// JSON lines over a Unix socket; see README.md.

#include <iostream>
#include <string>
#include <vector>

#include "Runner/HostProgram.h"

int main(int argc, char** argv) {
    tervane::host::HostOptions options;
    std::string error;
    if (!tervane::host::parseHostOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::cerr << "vyl-host: " << error << "\n" << tervane::host::hostUsage;
        return 1;
    }
    if (options.help) {
        std::cout << tervane::host::hostUsage;
        return 0;
    }
    return tervane::host::runHost(options);
}
