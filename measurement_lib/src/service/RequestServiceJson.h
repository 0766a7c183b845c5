#pragma once

// The typed forms of RequestService::performRequest. Includes
// helper/BoostJsonHelper.h: for .cpp files only. Include the JSON headers of
// the body and answer types (e.g. json/EnvelopeJson.h) before calling.

#include <exception>
#include <type_traits>

#include "helper/BoostJsonHelper.h"
#include "service/RequestService.h"

namespace tervane::measurement_library {

template <class Req>
std::optional<std::tuple<int, std::string>> RequestService::performRequest(
    const std::string& url, const std::string& method, const Req& body,
    const std::optional<std::map<std::string, std::string>>& queryParameters, unsigned long timeoutMs) {
    std::string text;
    if constexpr (!std::is_same_v<Req, NoRequestBody>) {
        try {
            text = BoostJsonHelper::print(body);
        } catch (const std::exception& error) {
            getLogger().error("Could not write the request body for %s: %s", url, std::string(error.what()));
            return std::nullopt;
        }
    }
    return performStringRequest(url, method, text, queryParameters, timeoutMs);
}

template <class Req, class Resp>
std::optional<std::tuple<int, Resp>> RequestService::performRequest(
    const std::string& url, const std::string& method, const Req& body,
    const std::optional<std::map<std::string, std::string>>& queryParameters, unsigned long timeoutMs) {
    auto answer = performRequest<Req>(url, method, body, queryParameters, timeoutMs);
    if (!answer) {
        return std::nullopt;
    }
    try {
        Resp parsed = BoostJsonHelper::parseToStruct<Resp>(std::get<1>(*answer));
        return std::make_tuple(std::get<0>(*answer), std::move(parsed));
    } catch (const std::exception& error) {
        getLogger().error("Could not read the answer from %s: %s", url, std::string(error.what()));
        return std::nullopt;
    }
}

}  // namespace tervane::measurement_library
