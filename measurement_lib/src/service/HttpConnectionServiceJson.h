#pragma once

// The typed forms of HttpConnectionService::doRequest. Includes
// helper/BoostJsonHelper.h: for .cpp files only. Include the JSON headers of
// the body and answer types (e.g. json/LmapControlJson.h, json/EnvelopeJson.h)
// before calling.

#include <exception>
#include <type_traits>
#include <utility>

#include "dto/JsonMorpher.h"
#include "dto/NoRequestBody.h"
#include "helper/BoostJsonHelper.h"
#include "service/HttpConnectionService.h"
#include "service/RequestProcessorService.h"

namespace tervane::measurement_library {

template <class Resp, class Req>
std::unique_ptr<Resp> HttpConnectionService::doRequest(ServerResources resource, Req* body,
                                                       unsigned long timeoutMs) const {
    return doRequest<Resp, Req>(getUriForServerResource(resource), getHttpMethodForServerResource(resource), body,
                                timeoutMs);
}

template <class Resp, class Req>
std::unique_ptr<Resp> HttpConnectionService::doRequest(const std::string& uri, const std::string& method, Req* body,
                                                       unsigned long timeoutMs) const {
    const auto started = Clock::now();
    std::optional<std::string> text;
    if constexpr (!std::is_same_v<std::remove_cv_t<Req>, NoRequestBody>) {
        if (body != nullptr) {
            try {
                std::string printed = BoostJsonHelper::print(*body);
                if constexpr (std::is_base_of_v<JsonMorpher, Req>) {
                    RequestProcessorService::get().processRequest(body, printed);
                }
                text = std::move(printed);
            } catch (const std::exception& error) {
                // The request still goes out, without a body.
                logBodyFailure(error);
            }
        }
    }

    const std::optional<std::string> answer = exchange(uri, method, text, timeoutMs);
    if (!answer) {
        return nullptr;
    }
    try {
        boost::json::value document = BoostJsonHelper::parse(*answer);
        if constexpr (std::is_base_of_v<JsonMorpher, Resp>) {
            // The pairs of a fresh document: the answer is read into one.
            const Resp pairs;
            RequestProcessorService::get().translateValue(pairs.keyTranslations, document);
        }
        logParsedAnswer(document);
        return boost::json::value_to<std::unique_ptr<Resp>>(document);
    } catch (const std::exception& error) {
        reportFailure(error);
        tellFailure(method, uri, "the answer cannot be read: " + causeOf(error), started);
    }
    return nullptr;
}

}  // namespace tervane::measurement_library
