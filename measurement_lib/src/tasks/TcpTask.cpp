#include "tasks/TcpTask.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "QosControlConnection.h"
#include "TcpConnection.h"
#include "helper/OptionValue.h"
#include "tasks/QosCommandWait.h"

namespace tervane::measurement_library {

TcpTask::TcpTask() : BaseTask("TCP") {}

TcpTask::~TcpTask() = default;

Poco::Logger& TcpTask::getLogger() {
    static Poco::Logger& logger = Poco::Logger::get("TcpTask");
    return logger;
}

bool TcpTask::canHandleTestRequest(TaskConfiguration* configuration) {
    return dynamic_cast<TcpTaskConfiguration*>(configuration) != nullptr;
}

std::unique_ptr<TcpTask> TcpTask::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<TcpTask>();
    task->configure(configuration);
    return task;
}

bool TcpTask::hasControlServerConnection() const { return true; }

void TcpTask::doRunTask() {
    if (configuration == nullptr) {
        throw TaskException("No configuration provided");
    }
    const auto* tcp = dynamic_cast<const TcpTaskConfiguration*>(configuration);
    if (tcp == nullptr) {
        throw TaskException("Configuration is not a Tcp Task configuration");
    }
    if (tcp->out_port.empty()) {
        throw TaskException("out_port is not configured, in_port is not supported yet");
    }
    const std::uint16_t port = OptionValue::requirePort("out_port", tcp->out_port);
    auto& logger = getLogger();
    const std::string uid = tcp->qos_test_uid;
    poco_debug_f2(logger, "[%s] have out_port %s", uid, tcp->out_port);

    QosCommandHold hold;
    controlConnection->sendCommand("TCPTEST OUT " + tcp->out_port, uid, [wait = hold.wait](std::string text, std::string id) {
        wait->answerWith(text, [&] {
            poco_debug_f3(getLogger(), "[%s] Response from qos service: %s (id: %s)", id, text, id);
        });
    }, hold.lostHandler());

    const int64_t timeoutNs = std::stoll(tcp->timeout, nullptr, 10);
    if (!hold.waitForAnswer(timeoutNs)) {
        throw TaskTimeoutException("Timeout waiting for QoS server result");
    }
    if (!hold.wait->accepted) {
        status = TASK_STATUS_ERROR;
        return;
    }

    {
        TcpConnection connection(tcp->server_addr, port, false, "tcp_" + uid);
        // The test connection gets the test's time-out of its own, so that a
        // silent or endless port cannot hold the pool thread.
        connection.limitTo(std::chrono::nanoseconds(timeoutNs));
        connection.connect();
        connection.sendMessage(TCPTASK_REQUEST);
        outgoingResponse = connection.readLine();
        outgoingResult = outgoingResponse == TCPTASK_REQUEST ? "OK" : "ERROR";
        poco_information_f2(logger, "Ending %s with qos uid %s", std::string("TCP"), uid);
    }
}

std::unique_ptr<TaskResult> TcpTask::getResult() {
    auto result = std::make_unique<TcpTaskResult>();
    fillBaseResult(result.get());
    if (!outgoingResult.empty()) {
        result->status = outgoingResult;
    } else if (!incomingResult.empty()) {
        result->status = incomingResult;
    } else {
        result->status = "ERROR";
    }
    if (outgoingResult == "OK") {
        const auto* tcp = dynamic_cast<const TcpTaskConfiguration*>(configuration);
        result->tcp_result_out = "OK";
        result->tcp_result_out_response = outgoingResponse;
        if (tcp != nullptr) {
            result->tcp_objective_out_port = OptionValue::parsePort(tcp->out_port).value_or(0);
        }
    }
    return result;
}

}  // namespace tervane::measurement_library
