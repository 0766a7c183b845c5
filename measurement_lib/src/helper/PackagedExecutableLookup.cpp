#include "helper/PackagedExecutableLookup.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <iomanip>
#include <iostream>
#include <sstream>
#include <system_error>

namespace tervane::measurement_library {

namespace {

// The lookup is part of the command runner and reports under its name.
Poco::Logger& lookupLogger() {
    static Poco::Logger& logger = Poco::Logger::get("CommandLineHelper");
    return logger;
}

std::string quotedPath(const std::filesystem::path& path) {
    std::ostringstream text;
    text << std::quoted(path.string(), '"', '&');
    return text.str();
}

void writeLookupLine(const std::string& text) {
    // One write per message keeps lines of concurrent calls apart.
    std::cout << text << std::flush;
}

}  // namespace

std::filesystem::path PackagedExecutableLookup::programLocation() {
    std::error_code error;
    std::filesystem::path location = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::system_error(error, "cannot tell the location of the running program");
    }
    return location;
}

std::optional<std::string> PackagedExecutableLookup::find(const std::string& name) {
    const std::filesystem::path location = programLocation();
    if (location.empty()) {
        return std::nullopt;
    }
    const std::filesystem::path directory = location.parent_path();
    writeLookupLine("Using parent path: " + quotedPath(directory) + "\n");
    poco_information_f1(lookupLogger(), "Using parent path %s", directory.string());
    if (auto found = find(name, directory)) {
        return found;
    }
    return find(name + "-amd64", directory);
}

std::optional<std::string> PackagedExecutableLookup::find(const std::string& name,
                                                          const std::filesystem::path& directory) {
    struct Place {
        std::filesystem::path candidate;
        const char* word;
    };
    const std::filesystem::path parent = directory.parent_path();
    const Place places[] = {
        {directory / name, "near self"},
        {parent / "Resources" / name, "in macOS Resources folder"},
        {parent / "Frameworks/App.framework/Resources/flutter_assets/assets/bin" / name,
         "in macOS Flutter assets folder"},
    };
    Poco::Logger& log = lookupLogger();
    for (const auto& place : places) {
        writeLookupLine("Trying: " + quotedPath(place.candidate) + "\n");
        poco_information_f1(log, "Trying %s", place.candidate.string());
        if (std::filesystem::exists(place.candidate)) {
            const std::string found = "Found " + name + " " + place.word + " at: ";
            writeLookupLine(found + quotedPath(place.candidate) + "\n");
            if (log.information()) {
                log.information(found + place.candidate.string());
            }
            return place.candidate.string();
        }
    }
    writeLookupLine("Did not find " + name + " anywhere near " + quotedPath(directory) + "\n");
    poco_information_f2(log, "Did not find %s anywhere near %s", name, directory.string());
    return std::nullopt;
}

}  // namespace tervane::measurement_library
