#include "Runner/RequestChannelHandlers.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Runner/Console.h"
#include "Runner/ExecuteAsync.h"
#include "Runner/HostServices.h"
#include "Runner/MethodArguments.h"
#include "Runner/RequestChannelArguments.h"
#include "wrapper/MonthlyMeasurementService.h"

namespace tervane::host {

namespace flutter = platform::flutter;
namespace foundation = platform::foundation;
using foundation::String;
using foundation::Value;

// ---------------------------------------------------------------------------
// Shared pieces.

std::variant<Paging, flutter::FlutterError> readPaging(const MethodArguments& arguments) {
    const auto present = [&](const char* key) {
        return arguments.integer(key).has_value() || arguments.nonNegativeInteger(key).has_value();
    };
    if (!present("page") || !present("limit")) {
        return checkFailed("123", "No page or limit");
    }
    const auto page = arguments.nonNegativeInteger("page");
    const auto limit = arguments.nonNegativeInteger("limit");
    constexpr auto largest = std::numeric_limits<std::uint32_t>::max();
    if (!page || !limit || *page > largest || *limit > largest) {
        return checkFailed("123", "page or limit out of range");
    }
    return Paging{static_cast<std::uint32_t>(*page), static_cast<std::uint32_t>(*limit)};
}

WorkResult textResult(const String& text) {
    if (text.isNil()) {
        return std::nullopt;
    }
    return WorkResult(Value(text.str()));
}

namespace {

String text(const std::string& value) { return String::fromStdString(value); }

// What every request channel checks first: a map, the agent under its
// channel's key (when the channel names one), the base address; then the
// language is read. Nothing after an answered failure.
struct Head {
    MethodArguments arguments;
    String url;
    String agent;
    String lang;
};

std::optional<Head> checkedHead(const FlutterMethodCall& call, const FlutterResult& result, const char* agentKey,
                                const char* agentErrorCode, const char* urlMessage) {
    const auto arguments = MethodArguments::of(call.arguments);
    if (!arguments) {
        result(noArgumentsProvided());
        return std::nullopt;
    }
    const auto agent = agentKey != nullptr ? arguments->string(agentKey) : std::optional<std::string>();
    if (agentKey != nullptr && !agent) {
        result(checkFailed(agentErrorCode, "No agent UUID"));
        return std::nullopt;
    }
    const auto url = arguments->string("url");
    if (!url) {
        result(checkFailed("123", urlMessage));
        return std::nullopt;
    }
    return Head{*arguments, text(*url), agent ? text(*agent) : String(), optionalString(*arguments, "lang")};
}

std::string shortestText(double value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// The options' values as text: strings as they are, numbers in decimal,
// booleans as the platform prints them ("1", "0"); other kinds are left out.
std::optional<foundation::Map> optionsAsText(const foundation::Map* options) {
    if (options == nullptr) {
        return std::nullopt;
    }
    foundation::Map texts;
    for (const auto& [key, value] : *options) {
        if (const std::string* string = value.string()) {
            texts.set(key, Value(*string));
        } else if (const auto integer = value.integer()) {
            texts.set(key, Value(std::to_string(*integer)));
        } else if (const auto unsignedInteger = value.unsignedInteger()) {
            texts.set(key, Value(std::to_string(*unsignedInteger)));
        } else if (const auto number = value.number()) {
            texts.set(key, Value(shortestText(*number)));
        } else if (const auto flag = value.boolean()) {
            texts.set(key, Value(std::string(*flag ? "1" : "0")));
        }
    }
    return texts;
}

// The filter only when every value is a string.
std::optional<foundation::Map> stringsOnly(const foundation::Map* filter) {
    if (filter == nullptr) {
        return std::nullopt;
    }
    for (const auto& entry : *filter) {
        if (!entry.second.isString()) {
            return std::nullopt;
        }
    }
    return *filter;
}

std::string describe(const std::optional<foundation::Map>& map) {
    if (!map) {
        return "(null)";
    }
    std::string text = "{";
    for (const auto& [key, value] : *map) {
        text += " " + key + " = " + (value.string() ? *value.string() : std::string("?")) + ";";
    }
    return text + " }";
}

std::string formatted(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", value);
    return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------
// tervane.varlo/history

void handleHistoryCall(const FlutterMethodCall& call, const FlutterResult& result) {
    const auto head = checkedHead(call, result, "agentUuid", "ERROR_HISTORY_CHANNEL_MISSING_AGENT_UUID",
                                  "no result url provided");
    if (!head) {
        return;
    }
    const MethodArguments& arguments = head->arguments;
    const String url = head->url;
    const String agent = head->agent;
    const String lang = head->lang;
    consoleLine(call.method);

    if (call.method == "requestHistory") {
        const auto paging = readPaging(arguments);
        if (const auto* error = std::get_if<flutter::FlutterError>(&paging)) {
            result(*error);
            return;
        }
        const Paging p = std::get<Paging>(paging);
        executeAsync([=] { return textResult(HISTORY_SERVICE().requestHistory(url, agent, lang, p.page, p.limit)); },
                     result);
        return;
    }
    using Single = String (wrapper::HistoryService::*)(const String&, const String&, const String&,
                                                       const String&) const;
    const std::map<std::string, Single> single = {
        {"requestSingleDetailedMeasurement", &wrapper::HistoryService::requestSingleDetailedMeasurement},
        {"requestSingleFullMeasurement", &wrapper::HistoryService::requestSingleFullMeasurement},
        {"disassociateSingleMeasurement", &wrapper::HistoryService::disassociateSingleMeasurement},
    };
    const auto chosen = single.find(call.method);
    if (chosen == single.end()) {
        result(flutter::FlutterMethodNotImplemented);
        return;
    }
    const auto measurementUuid = arguments.string("measurementUuid");
    if (!measurementUuid) {
        result(checkFailed("123", "no measurementUuid"));
        return;
    }
    const Single operation = chosen->second;
    const String measurement = text(*measurementUuid);
    executeAsync([=] { return textResult((HISTORY_SERVICE().*operation)(url, agent, measurement, lang)); }, result);
}

// ---------------------------------------------------------------------------
// tervane.varlo/settings

void handleSettingsCall(const FlutterMethodCall& call, const FlutterResult& result) {
    const auto head = checkedHead(call, result, "agentUuid", "ERROR_SETTINGS_CHANNEL_MISSING_AGENT_UUID",
                                  "no result url provided");
    if (!head) {
        return;
    }
    const String url = head->url;
    const String agent = head->agent;
    const String lang = head->lang;
    if (call.method != "requestDisassociateAgentUuid") {
        result(flutter::FlutterMethodNotImplemented);
        return;
    }
    consoleLine("requestDisassociateAgentUuid");
    // Done only when the controller said so with a 2xx answer.
    executeAsync([=] { return WorkResult(Value(HISTORY_SERVICE().disassociateAgentSucceeded(url, agent, lang))); },
                 result);
}

// ---------------------------------------------------------------------------
// tervane.varlo/map

void handleMapCall(const FlutterMethodCall& call, const FlutterResult& result) {
    const auto head = checkedHead(call, result, nullptr, nullptr, "no map url provided");
    if (!head) {
        return;
    }
    const MethodArguments& arguments = head->arguments;
    const String url = head->url;
    const String lang = head->lang;
    consoleLine(call.method);

    if (call.method == "requestMapOptions") {
        executeAsync([=] { return textResult(MAP_SERVICE().getMapOptions(url, lang)); }, result);
        return;
    }
    if (call.method != "getMarkers") {
        result(flutter::FlutterMethodNotImplemented);
        return;
    }
    const auto latitude = arguments.number("lat");
    const auto longitude = arguments.number("lon");
    const auto zoom = arguments.nonNegativeInteger("zoom");  // a negative one reads as missing
    if (!latitude || !longitude || !zoom) {
        result(checkFailed("123", "not enough arguments provided"));
        return;
    }
    if (*zoom > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        result(checkFailed("123", "zoom out of range"));
        return;
    }
    const bool hasSize = arguments.integer("size") || arguments.nonNegativeInteger("size");
    const auto size = arguments.int32("size");
    if (hasSize && !size) {
        result(checkFailed("123", "size out of range"));
        return;
    }
    const int markers = size.value_or(10);
    const String locale = optionalString(arguments, "locale");
    const auto filter = stringsOnly(arguments.map("filter"));
    const auto options = optionsAsText(arguments.map("options"));
    const int zoomLevel = static_cast<int>(*zoom);
    consoleLine("getMarkers: " + formatted(*latitude) + ", " + formatted(*longitude) + ", " +
                std::to_string(zoomLevel));
    consoleLine("mapFilter: " + describe(filter));
    consoleLine("options: " + describe(options));
    const double lat = *latitude;
    const double lon = *longitude;
    executeAsync(
        [=] {
            return textResult(MAP_SERVICE().getMarkers(url, lat, lon, zoomLevel, markers, locale, filter, options, lang));
        },
        result);
}

// ---------------------------------------------------------------------------
// tervane.varlo/monthly-measurements

void handleMonthlyMeasurementsCall(const FlutterMethodCall& call, const FlutterResult& result) {
    const auto head = checkedHead(call, result, "agent_uuid", "ERROR_MONTHLY_MEASUREMENTS_CHANNEL_MISSING_AGENT_UUID",
                                  "no controller url provided");
    if (!head) {
        return;
    }
    const String url = head->url;
    const String agent = head->agent;
    const String lang = head->lang;
    if (call.method != "requestMonthlyMeasurements") {
        result(flutter::FlutterMethodNotImplemented);
        return;
    }
    executeAsync(
        [=] {
            const wrapper::MonthlyMeasurementService service;
            return textResult(service.postMeasurementCount(url, agent, wrapper::MonthlyMeasurementService::notGiven,
                                                           wrapper::MonthlyMeasurementService::notGiven, lang));
        },
        result);
}

// ---------------------------------------------------------------------------
// tervane.varlo/certified-measurement

void handleCertifiedMeasurementCall(const FlutterMethodCall& call, const FlutterResult& result) {
    const auto head = checkedHead(call, result, "agent_uuid",
                                  "ERROR_CERTIFIED_MEASUREMENTS_CHANNEL_MISSING_AGENT_UUID", "no controller url provided");
    if (!head) {
        return;
    }
    const MethodArguments& arguments = head->arguments;
    const String url = head->url;
    const String agent = head->agent;
    const String lang = head->lang;
    auto& service = CERTIFIED_MEASUREMENT_SERVICE();
    const auto run = [&](std::function<String()> work) {
        executeAsync([work = std::move(work)] { return textResult(work()); }, result);
    };
    const std::string& method = call.method;

    if (method == "getCertifiedMeasurementSettings") {
        run([=, &service] { return service.getCertifiedMeasurementSettings(url, agent, lang); });
    } else if (method == "createCertifiedMeasurement") {
        const auto form = arguments.string("form_values");
        if (!form) {
            result(checkFailed("ERROR_CERTIFIED_MEASUREMENTS_CHANNEL_MISSING_FORM_VALUES", "No form values"));
            return;
        }
        const String formJson = text(*form);
        run([=, &service] { return service.createCertifiedMeasurement(url, agent, formJson, lang); });
    } else if (method == "getCertifiedMeasurement") {
        run([=, &service] { return service.getCertifiedMeasurement(url, agent, lang); });
    } else if (method == "canPerformCertifiedMeasurement") {
        const auto json = arguments.string("json");
        if (!json) {
            result(checkFailed("ERROR_CERTIFIED_MEASUREMENTS_CHANNEL_MISSING_JSON", "No json"));
            return;
        }
        const String initiation = text(*json);
        run([=, &service] { return service.canPerformCertifiedMeasurement(url, agent, initiation, lang); });
    } else if (method == "completeCertifiedMeasurement") {
        const bool complaint = arguments.boolean("sendComplaintToProvider").value_or(false);
        run([=, &service] { return service.completeCertifiedMeasurement(url, agent, complaint, lang); });
    } else if (method == "abortCertifiedMeasurement") {
        run([=, &service] { return service.abortCertifiedMeasurement(url, agent, lang); });
    } else if (method == "getCertifiedMeasurementHistory") {
        const auto paging = readPaging(arguments);
        if (const auto* error = std::get_if<flutter::FlutterError>(&paging)) {
            result(*error);
            return;
        }
        const Paging p = std::get<Paging>(paging);
        run([=, &service] { return service.getCertifiedMeasurementHistory(url, agent, lang, p.page, p.limit); });
    } else {
        result(flutter::FlutterMethodNotImplemented);
    }
}

// ---------------------------------------------------------------------------
// tervane.varlo/news-entry

void handleNewsEntryCall(const FlutterMethodCall& call, const FlutterResult& result) {
    const auto head = checkedHead(call, result, nullptr, nullptr, "no controller url provided");
    if (!head) {
        return;
    }
    const MethodArguments& arguments = head->arguments;
    const String url = head->url;
    const String lang = head->lang;
    const String datetime = optionalString(arguments, "datetime");
    const auto paging = readPaging(arguments);
    if (const auto* error = std::get_if<flutter::FlutterError>(&paging)) {
        result(*error);
        return;
    }
    consoleLine(call.method);
    if (call.method != "requestNews") {
        result(flutter::FlutterMethodNotImplemented);
        return;
    }
    const Paging p = std::get<Paging>(paging);
    executeAsync([=] { return textResult(NEWS_ENTRY_SERVICE().requestNews(url, datetime, lang, p.page, p.limit)); },
                 result);
}

}  // namespace tervane::host
