#include "tasks/HttpProxyTask.h"

#include <Poco/Exception.h>
#include <openssl/evp.h>

#include <array>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform_text/Hex.h"
#include "service/RequestService.h"

namespace tervane::measurement_library {

HttpProxyTask::HttpProxyTask() : BaseTask("HTTP_PROXY") {}

HttpProxyTask::~HttpProxyTask() = default;

bool HttpProxyTask::canHandleTestRequest(TaskConfiguration* configuration) {
    return dynamic_cast<HttpProxyTaskConfiguration*>(configuration) != nullptr;
}

std::unique_ptr<HttpProxyTask> HttpProxyTask::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<HttpProxyTask>();
    task->configure(configuration);
    return task;
}

bool HttpProxyTask::hasControlServerConnection() const { return false; }

std::string HttpProxyTask::getMd5Hash(const std::string& data) {
    // OpenSSL 3 keeps MD5() only as a deprecated call; the digest through EVP is the same.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 digest failed");
    }
    return platform::text::toHex(std::span<const std::uint8_t>(digest.data(), length));
}

void HttpProxyTask::doRunTask() {
    if (configuration == nullptr) {
        throw TaskException("No configuration provided");
    }
    const auto* http = dynamic_cast<const HttpProxyTaskConfiguration*>(configuration);
    if (http == nullptr) {
        throw TaskException("Configuration is not a HTTP Proxy Task configuration");
    }
    if (!http->url) {
        throw TaskException("No url provided");
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (http->range && !http->range->empty()) {
        headers.emplace_back(RANGE_HEADER, *http->range);
    }

    std::unique_ptr<LowLevelResponse> response;
    try {
        response = RequestService::get().performLowLevelGetRequest(*http->url, "GET", headers, requestTimeoutMs);
    } catch (const Poco::TimeoutException&) {
        throw TaskTimeoutException("Timeout during request");
    } catch (const std::exception& e) {
        throw TaskException(std::string("Error during request: ") + e.what());
    }

    result = std::make_unique<HttpProxyTaskResult>();
    result->http_result_length = std::to_string(response->body.size());
    result->http_result_header = headersToString(response->response.begin(), response->response.end());
    result->http_result_status = std::to_string(static_cast<int>(response->response.getStatus()));
    result->http_result_hash = getMd5Hash(response->body);
    if (http->range) {
        result->http_objective_range = *http->range;
    }
    result->http_objective_url = *http->url;
}

std::unique_ptr<TaskResult> HttpProxyTask::getResult() {
    if (!result) {
        return nullptr;
    }
    auto copy = std::make_unique<HttpProxyTaskResult>(*result);
    fillBaseResult(copy.get());
    return copy;
}

}  // namespace tervane::measurement_library
