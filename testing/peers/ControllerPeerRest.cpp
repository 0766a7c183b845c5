// The REST resources of the SDK facade as the controller peer serves them:
// routing, answers from the fixtures under testing/fixtures/rest/, and the
// certified measurement of each agent kept from one request to the next.

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <Poco/UUIDGenerator.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <vector>

#include "peers/ControllerPeer.h"
#include "peers/ControllerPeerRoutes.h"

namespace tervane::testing {

namespace controller_peer {

namespace {

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> parts;
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    while (true) {
        const auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return parts;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    try {
        Poco::URI::decode(std::string(text), out);
    } catch (const Poco::Exception&) {
        out = std::string(text);  // a broken escape: the text as it came
    }
    return out;
}

}  // namespace

std::string_view withoutApiPrefix(std::string_view path) {
    constexpr std::string_view prefix = "/api/v";
    if (path.substr(0, prefix.size()) != prefix) {
        return path;
    }
    std::size_t at = prefix.size();
    while (at < path.size() && std::isdigit(static_cast<unsigned char>(path[at]))) {
        ++at;
    }
    if (at == prefix.size() || (at < path.size() && path[at] != '/')) {
        return path;
    }
    return path.substr(at);
}

std::optional<Route> restRoute(std::string_view method, std::string_view path) {
    if (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto parts = segments(withoutApiPrefix(path));
    using R = ControllerPeer::Resource;
    const auto is = [&](std::initializer_list<std::string_view> shape) {
        // "*" stands for one non-empty segment.
        if (shape.size() != parts.size()) {
            return false;
        }
        std::size_t i = 0;
        for (const auto expected : shape) {
            if (expected == "*" ? parts[i].empty() : parts[i] != expected) {
                return false;
            }
            ++i;
        }
        return true;
    };
    auto make = [&](R resource, std::string operation) {
        Route route{resource, std::move(operation), {}, {}};
        if (parts.size() >= 2 && parts[0] == "measurement-agents") {
            route.agent = std::string(parts[1]);
        }
        if (parts.size() >= 4 && parts[2] == "measurements") {
            route.measurement = std::string(parts[3]);
        }
        return std::optional<Route>(std::move(route));
    };

    if (is({"measurement-agents", "*", "measurements"})) {
        if (method == "GET") return make(R::History, "list");
        if (method == "DELETE") return make(R::History, "disassociate-agent");
    }
    if (is({"measurement-agents", "*", "measurements", "*"})) {
        if (method == "GET") return make(R::History, "full");
        if (method == "DELETE") return make(R::History, "disassociate");
    }
    if (is({"measurement-agents", "*", "measurements", "*", "details"}) && method == "GET") {
        return make(R::History, "details");
    }
    if (is({"tiles", "info"}) && method == "GET") return make(R::Map, "info");
    if (is({"tiles", "markers"}) && method == "POST") return make(R::Map, "markers");
    if (is({"measurement-agents", "*", "measurement-count"}) && method == "POST") {
        return make(R::MeasurementCount, "count");
    }
    if (is({"news"}) && method == "GET") return make(R::News, "news");
    if (is({"measurement-agents", "*", "certified-measurement-settings"}) && method == "GET") {
        return make(R::CertifiedMeasurement, "settings");
    }
    if (is({"measurement-agents", "*", "certified-measurement"})) {
        if (method == "POST") return make(R::CertifiedMeasurement, "create");
        if (method == "GET") return make(R::CertifiedMeasurement, "get");
        if (method == "PUT") return make(R::CertifiedMeasurement, "complete");
        if (method == "DELETE") return make(R::CertifiedMeasurement, "abort");
    }
    if (is({"measurement-agents", "*", "certified-measurement", "measurements"}) && method == "POST") {
        return make(R::CertifiedMeasurement, "check");
    }
    if (is({"measurement-agents", "*", "past-certified-measurements"}) && method == "GET") {
        return make(R::CertifiedMeasurement, "past");
    }
    return std::nullopt;
}

std::map<std::string, std::string> queryParameters(std::string_view query) {
    std::map<std::string, std::string> parameters;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto equals = pair.find('=');
        parameters[percentDecoded(pair.substr(0, equals))] =
            equals == std::string_view::npos ? std::string() : percentDecoded(pair.substr(equals + 1));
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return parameters;
}

}  // namespace controller_peer

namespace {

// The fixtures of the facade's resources, each a JSON text with placeholders.
constexpr std::array<const char*, 11> restFixtureNames = {
    "history-list.json",   "history-details.json", "history-measurement.json", "history-disassociated.json",
    "map-info.json",       "map-markers.json",     "measurement-count.json",   "news.json",
    "certified-settings.json", "certified-measurement.json", "certified-can-perform.json",
};

// A value for a placeholder inside a JSON string: escaped, without its quotes.
std::string jsonStringContent(const std::string& value) {
    const std::string quoted = nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

std::string errorBody(int code, const std::string& message) {
    return nlohmann::json({{"errors", {{{"code", code}, {"message", message}}}}})
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> controller_peer::restFixtureFiles() {
    return {restFixtureNames.begin(), restFixtureNames.end()};
}

std::string ControllerPeer::filledFixture(const std::string& name, const std::map<std::string, std::string>& values) const {
    std::string text = restFixtures_.at(name);
    for (const auto& [key, value] : values) {
        const std::string placeholder = "{{" + key + "}}";
        // Numbers stand bare in the fixtures, texts inside quotes.
        const std::string filled = key == "MEASUREMENT_COUNT" ? value : jsonStringContent(value);
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + filled.size())) {
            text.replace(at, placeholder.size(), filled);
        }
    }
    return text;
}

ControllerPeer::RestAnswer ControllerPeer::restAnswer(const RecordedRequest& request) {
    const auto route = controller_peer::restRoute(request.method, request.path());
    if (!route) {
        return {404, errorBody(404, "no resource at " + request.path())};
    }
    const std::map<std::string, std::string> ids = {{"AGENT_UUID", route->agent},
                                                    {"MEASUREMENT_UUID", route->measurement}};
    const std::string& op = route->operation;
    switch (route->resource) {
        case Resource::History:
            if (op == "list") return {200, filledFixture("history-list.json", ids)};
            if (op == "details") return {200, filledFixture("history-details.json", ids)};
            if (op == "full") return {200, filledFixture("history-measurement.json", ids)};
            if (op == "disassociate") return {200, filledFixture("history-disassociated.json", ids)};
            return {204, ""};  // the whole agent: nothing to tell
        case Resource::Map:
            return {200, filledFixture(op == "info" ? "map-info.json" : "map-markers.json", {})};
        case Resource::MeasurementCount:
            return {200, filledFixture("measurement-count.json", ids)};
        case Resource::News:
            return {200, filledFixture("news.json", {})};
        case Resource::CertifiedMeasurement:
            return certifiedAnswer(request, route->agent, op);
        default:
            return {404, errorBody(404, "no resource at " + request.path())};
    }
}

ControllerPeer::RestAnswer ControllerPeer::certifiedAnswer(const RecordedRequest& request, const std::string& agent,
                                                           const std::string& operation) {
    if (operation == "settings") {
        return {200, filledFixture("certified-settings.json", {})};
    }
    const auto describe = [&](const CertifiedMeasurement& m) {
        return filledFixture("certified-measurement.json", {{"AGENT_UUID", agent},
                                                            {"CERTIFIED_MEASUREMENT_UUID", m.uuid},
                                                            {"STATE", m.state},
                                                            {"MEASUREMENT_COUNT", std::to_string(m.measurementCount)}});
    };
    std::lock_guard lock(mutex_);
    auto& list = certified_[agent];
    CertifiedMeasurement* open = !list.empty() && list.back().state == "OPEN" ? &list.back() : nullptr;
    if (operation == "past") {
        nlohmann::json content = nlohmann::json::array();
        for (const auto& m : list) {
            if (m.state != "OPEN") {
                content.push_back(nlohmann::json::parse(describe(m))["data"]);
            }
        }
        const auto query = controller_peer::queryParameters(request.query());
        nlohmann::json data = {{"content", content}, {"total_elements", content.size()}};
        for (const char* key : {"page", "size"}) {
            if (const auto found = query.find(key); found != query.end()) {
                data[key] = found->second;
            }
        }
        return {200, nlohmann::json({{"data", data}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    }
    if (operation == "create") {
        if (open != nullptr) {
            return {409, errorBody(409, "a certified measurement is open already")};
        }
        list.push_back({Poco::UUIDGenerator::defaultGenerator().createRandom().toString(), "OPEN", 0, false});
        return {201, describe(list.back())};
    }
    if (open == nullptr) {
        return {404, errorBody(404, "no open certified measurement")};
    }
    if (operation == "get") {
        return {200, describe(*open)};
    }
    if (operation == "check") {
        ++open->measurementCount;
        return {200, filledFixture("certified-can-perform.json", {{"CERTIFIED_MEASUREMENT_UUID", open->uuid}})};
    }
    if (operation == "complete") {
        const auto query = controller_peer::queryParameters(request.query());
        const auto flag = query.find("send_complaint_to_provider");
        open->complaintSent = flag != query.end() && flag->second == "true";
        open->state = "COMPLETED";
    } else {
        open->state = "ABORTED";
    }
    return {200, describe(*open)};
}

std::vector<ControllerPeer::CertifiedMeasurement> ControllerPeer::certifiedMeasurements(const std::string& agent) const {
    std::lock_guard lock(mutex_);
    const auto found = certified_.find(agent);
    return found == certified_.end() ? std::vector<CertifiedMeasurement>{} : found->second;
}

}  // namespace tervane::testing
