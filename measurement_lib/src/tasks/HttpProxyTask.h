#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tasks/BaseTask.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/QosTaskResults.h"

namespace tervane::measurement_library {

// The HTTP proxy test ("HTTP_PROXY"): fetches "url" with GET through the
// process-wide RequestService (plain HTTP or HTTPS with the chain and the
// host name verified), with the request header "range" when "range" is set
// and not empty, and records the status, the response headers, the body's
// length and its MD5 digest, so that what arrived can be compared with what
// the server sent. Any status is a result. Needs no QoS control connection
// and never sets the task status.
//
// Liveness: connecting, sending and each receive are bounded by 10 s each; a
// server that keeps trickling the body keeps the test going. The whole body is
// held in memory.
//
// Threads: doRunTask and getResult on one pool thread.
class HttpProxyTask : public BaseTask {
public:
    static constexpr const char* RANGE_HEADER = "range";
    static constexpr unsigned long requestTimeoutMs = 10000;

    HttpProxyTask();
    ~HttpProxyTask() override;

    // True for a non-null HttpProxyTaskConfiguration.
    static bool canHandleTestRequest(TaskConfiguration* configuration);
    // A task named "HTTP_PROXY", not run yet, no result, configured with `configuration`.
    static std::unique_ptr<HttpProxyTask> createInstance(TaskConfiguration* configuration);

    // TaskException: no configuration, not an HTTP proxy configuration, "No
    // url provided", "Error during request: ..."; TaskTimeoutException
    // "Timeout during request".
    void doRunTask() override;
    // Null before a request has succeeded.
    std::unique_ptr<TaskResult> getResult() override;
    bool hasControlServerConnection() const override;

    // "name: value\n" for each (name, value) pair of the range, in its order.
    template <class Iterator>
    static std::string headersToString(Iterator begin, Iterator end) {
        std::string text;
        for (; begin != end; ++begin) {
            text += begin->first + ": " + begin->second + "\n";
        }
        return text;
    }

    // The MD5 digest of the bytes: 32 lower-case hexadecimal digits.
    static std::string getMd5Hash(const std::string& data);

private:
    std::unique_ptr<HttpProxyTaskResult> result;
};

}  // namespace tervane::measurement_library
