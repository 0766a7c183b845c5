#include "helper/MeasurementKitHelper.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "helper/CommandLineHelper.h"
#include "helper/TemporaryFileHelper.h"

namespace fs = std::filesystem;

namespace tervane::measurement_library {

namespace {

constexpr const char* resultFolderPrefix = "vyl-mkit-";

// The folder of one run, registered with TemporaryFileHelper while it exists,
// so that the runner's clean-up would find it should this process be stopped
// in the middle; removed, with whatever miniooni left in it, when the run ends.
class RunFolder {
public:
    RunFolder() : path_(TemporaryFileHelper::createTemporaryDirectory(resultFolderPrefix)) {}
    ~RunFolder() {
        TemporaryFileHelper::removeRegistered([this](const fs::path& path) { return path == path_; });
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string commandLine(const std::string& executable, const std::string& file, const std::string& input,
                        const std::string& test) {
    const std::string quotedFile = CommandLineHelper::quoteArgument(file);
    std::string command = CommandLineHelper::quoteArgument(executable);
    command += " -y -n -o ";
    command += quotedFile;
    if (!input.empty()) {
        command += " -i ";
        command += CommandLineHelper::quoteArgument(input);
    }
    command += ' ';
    command += CommandLineHelper::quoteArgument(test);
    // The measurement is printed only when miniooni succeeded.
    command += " && cat ";
    command += quotedFile;
    return command;
}

std::string miniooniExecutable() {
    const std::optional<std::string> packaged = CommandLineHelper::findPackagedExecutable("miniooni");
    if (packaged && !packaged->empty()) {
        return *packaged;
    }
    return CommandLineHelper::getExecutorForName("MEASUREMENT_KIT", "/usr/bin/miniooni");
}

using Json = nlohmann::json;

// Erases `keys` from the member `name` of `object` when that member is an object.
void eraseFromMember(Json::object_t& object, const char* name, std::initializer_list<const char*> keys) {
    const auto member = object.find(name);
    if (member == object.end() || !member->second.is_object()) {
        return;
    }
    for (const char* key : keys) {
        member->second.erase(key);
    }
}

// The elements of the array member `name` of `object`, each of which must be an object.
template <class Visit>
void forEachObjectIn(Json::object_t& object, const char* name, Visit visit) {
    const auto member = object.find(name);
    if (member == object.end() || !member->second.is_array()) {
        return;
    }
    for (Json& element : member->second) {
        visit(element.get_ref<Json::object_t&>());
    }
}

}  // namespace

Poco::Logger& MeasurementKitHelper::getLogger() {
    static Poco::Logger& logger = Poco::Logger::get("MeasurementKitHelper");
    return logger;
}

std::string MeasurementKitHelper::resultFileName(const std::string& uid) {
    std::string name = "ooni_result_";
    for (const char c : uid) {
        name += c == '/' ? '_' : c;
    }
    name += ".json";
    return name;
}

std::string MeasurementKitHelper::testName(const std::string& type) {
    const auto separator = type.find('_');
    std::string name = separator == std::string::npos ? type : type.substr(separator + 1);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

template <class Result>
std::optional<Result> MeasurementKitHelper::executeMeasurementKitTask(const std::string& type,
                                                                      const std::string& uid, std::int64_t timeout,
                                                                      const std::string& input) {
    Poco::Logger& logger = getLogger();
    try {
        const RunFolder folder;
        const std::string file = (folder.path() / resultFileName(uid)).string();
        const std::string command = commandLine(miniooniExecutable(), file, input, testName(type));
        poco_debug_f1(logger, "Executing %s", command);
        return CommandLineHelper::simpleExec(command, std::chrono::nanoseconds(timeout), false);
    } catch (const CommandLineTimeoutException& e) {
        poco_warning_f3(logger, "Timeout on MKIT '%s' (%s) task: %s", type, uid, std::string(e.what()));
        throw;
    } catch (const CommandLineException& e) {
        poco_error_f3(logger, "Error on MKIT '%s' (%s) task: %s", type, uid, std::string(e.what()));
        throw;
    } catch (...) {
        throw CommandLineException("some unknown exception");
    }
}

template std::optional<std::string> MeasurementKitHelper::executeMeasurementKitTask<std::string>(
    const std::string& type, const std::string& uid, std::int64_t timeout, const std::string& input);

std::string MeasurementKitHelper::stripMeasurement(const std::string& measurement) {
    // The parser itself keeps no stack, but writing the text out again
    // recurses once per level: a measurement may not nest without bound.
    const Json::parser_callback_t depthLimit = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= maxMeasurementDepth) {
            throw MeasurementKitSyntaxError("measurement nests deeper than " + std::to_string(maxMeasurementDepth) +
                                            " levels");
        }
        return true;
    };
    Json document;
    try {
        document = Json::parse(measurement, depthLimit);
    } catch (const Json::parse_error& e) {
        throw MeasurementKitSyntaxError(e.what());
    }

    auto& top = document.get_ref<Json::object_t&>();
    const auto testKeys = top.find("test_keys");
    if (testKeys != top.end() && testKeys->second.is_object()) {
        auto& keys = testKeys->second.get_ref<Json::object_t&>();
        forEachObjectIn(keys, "requests", [](Json::object_t& request) {
            eraseFromMember(request, "request", {"headers_list"});
            eraseFromMember(request, "response", {"body", "headers_list"});
        });
        forEachObjectIn(keys, "tls_handshakes",
                        [](Json::object_t& handshake) { handshake.erase("peer_certificates"); });
    }
    return document.dump();
}

}  // namespace tervane::measurement_library
