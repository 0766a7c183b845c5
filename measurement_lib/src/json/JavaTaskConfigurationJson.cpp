// The parameter text of the older Java client's bundle.

#include "json/JavaTaskConfigurationJson.h"

#include <string>

#include "helper/BoostJsonHelper.h"
#include "helper/CommandLineHelper.h"
#include "json/TaskConfigurationJson.h"

namespace tervane::measurement_library {

namespace {

// The client expects "=" of the token escaped; any other character that JSON
// needs escaped is escaped by the serialiser first.
std::string tokenJson(const std::string& token) {
    const std::string serialized = boost::json::serialize(boost::json::string(token));
    std::string escaped;
    escaped.reserve(serialized.size());
    for (const char c : serialized) {
        if (c == '=') {
            escaped += "\\u003d";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::string getParameterList(const JavaTaskConfiguration& bundle, const std::string& clientToken) {
    if (bundle.taskConfigurations.empty()) {
        return "";
    }
    const std::string token = tokenJson(clientToken);
    std::string list = "[";
    bool first = true;
    for (const TaskConfiguration* configuration : bundle.taskConfigurations) {
        if (!first) {
            list += ',';
        }
        first = false;
        // The base keys only, whatever the configuration's class.
        list += "{\"params\":";
        list += BoostJsonHelper::print<TaskConfiguration>(*configuration);
        list += ",\"token\":";
        list += token;
        list += '}';
    }
    list += ']';
    return list;
}

std::string getParameterStringRepresentation(const JavaTaskConfiguration& bundle) {
    if (bundle.taskConfigurations.empty()) {
        return "";
    }
    // The values come from the control document. The text passes two shells
    // (the launcher's and the one that runs the command), so quoting it for the
    // inner one alone would let the outer one expand "$(...)", backquotes and
    // backslashes inside it.
    return CommandLineHelper::quoteArgument(getParameterList(bundle, JavaTaskConfiguration::clientToken()));
}

}  // namespace tervane::measurement_library
