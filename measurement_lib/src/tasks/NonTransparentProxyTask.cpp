#include "tasks/NonTransparentProxyTask.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "QosControlConnection.h"
#include "TcpConnection.h"
#include "helper/OptionValue.h"
#include "tasks/QosCommandWait.h"

namespace tervane::measurement_library {

NonTransparentProxyTask::NonTransparentProxyTask() : BaseTask("NON_TRANSPARENT_PROXY") {}

NonTransparentProxyTask::~NonTransparentProxyTask() = default;

Poco::Logger& NonTransparentProxyTask::getLogger() {
    static Poco::Logger& logger = Poco::Logger::get("NonTransparentProxyTask");
    return logger;
}

bool NonTransparentProxyTask::canHandleTestRequest(TaskConfiguration* configuration) {
    return dynamic_cast<NonTransparentProxyTaskConfiguration*>(configuration) != nullptr;
}

std::unique_ptr<NonTransparentProxyTask> NonTransparentProxyTask::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<NonTransparentProxyTask>();
    task->configure(configuration);
    return task;
}

bool NonTransparentProxyTask::hasControlServerConnection() const { return true; }

void NonTransparentProxyTask::doRunTask() {
    if (configuration == nullptr) {
        throw TaskException("No configuration provided");
    }
    const auto* proxy = dynamic_cast<const NonTransparentProxyTaskConfiguration*>(configuration);
    if (proxy == nullptr) {
        throw TaskException("Configuration is not a Non Transparent Proxy Task configuration");
    }
    if (proxy->port.empty()) {
        throw TaskException("port is not configured");
    }
    const std::uint16_t port = OptionValue::requirePort("port", proxy->port);
    auto& logger = getLogger();
    const std::string uid = proxy->qos_test_uid;

    QosCommandHold hold;
    controlConnection->sendCommand("NTPTEST " + proxy->port, uid, [wait = hold.wait](std::string text, std::string id) {
        wait->answerWith(text, [&] {
            poco_debug_f3(getLogger(), "[%s] Response from qos service: %s (id: %s)", id, text, id);
        });
    }, hold.lostHandler());

    const int64_t timeoutNs = std::stoll(proxy->timeout, nullptr, 10);
    if (!hold.waitForAnswer(timeoutNs)) {
        throw TaskTimeoutException("Timeout waiting for QoS server result");
    }
    if (!hold.wait->accepted) {
        status = TASK_STATUS_ERROR;
        return;
    }

    {
        TcpConnection connection(proxy->server_addr, port, false, "ntp_" + uid);
        // The test connection gets the test's time-out of its own, so that a
        // silent or endless port cannot hold the pool thread.
        connection.limitTo(std::chrono::nanoseconds(timeoutNs));
        connection.connect();
        connection.sendMessage(proxy->request);
        const auto echoed = connection.tryReadLine();
        response = echoed.value_or(std::string());
        poco_debug_f3(logger, "[%s] NTP test request/response: %s/%s)", uid, proxy->request, response);
        connection.close();
        // An empty request and a failed read would compare equal without
        // anything having been carried through the path.
        const bool echoedUnchanged = echoed && !proxy->request.empty() && *echoed == proxy->request;
        status = echoedUnchanged ? TASK_STATUS_OK : TASK_STATUS_ERROR;
        poco_debug_f2(logger, "Ending %s with qos uid %s", std::string("NON_TRANSPARENT_PROXY"), uid);
    }
}

std::unique_ptr<TaskResult> NonTransparentProxyTask::getResult() {
    auto result = std::make_unique<NonTransparentProxyTaskResult>();
    fillBaseResult(result.get());
    result->nontransproxy_result = result->status;
    if (const auto* proxy = dynamic_cast<const NonTransparentProxyTaskConfiguration*>(configuration)) {
        result->nontransproxy_objective_port = OptionValue::parsePort(proxy->port).value_or(0);
        result->nontransproxy_objective_request = proxy->request;
    }
    result->nontransproxy_result_response = response;
    return result;
}

}  // namespace tervane::measurement_library
