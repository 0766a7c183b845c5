#pragma once

#include <memory>
#include <string>

#include "tasks/BaseTask.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/QosTaskResults.h"

namespace tervane::measurement_library {

// The TCP port test ("TCP"): asks the QoS control server over the run's shared
// control connection to listen on "out_port" ("TCPTEST OUT <port>", tagged
// with the qos_test_uid), and when it agrees, connects to that port with a
// plain line connection, sends "PING" and expects "PING" back. Only the
// outgoing direction exists; the incoming fields of the result stay empty.
//
// Liveness: doRunTask blocks its pool thread at most "timeout" for the
// server's answer, then at most "timeout" again for the test connection
// (connection, the line out and the line back), plus the system's name look-up.
//
// Threads: doRunTask and getResult on one pool thread; the answer handler on a
// thread of the control connection, meeting the task through a shared wait state.
class TcpTask : public BaseTask {
public:
    static constexpr const char* TCPTASK_REQUEST = "PING";

    TcpTask();
    ~TcpTask() override;

    // True for a non-null TcpTaskConfiguration.
    static bool canHandleTestRequest(TaskConfiguration* configuration);
    // A task named "TCP", not run yet, configured with `configuration`.
    static std::unique_ptr<TcpTask> createInstance(TaskConfiguration* configuration);

    // TaskException: no configuration, not a TCP configuration, no "out_port";
    // TaskTimeoutException "Timeout waiting for QoS server result"; an error of
    // the test connection's connect; a "timeout" or "out_port" that is no number.
    // A refusal by the server sets the status ERROR.
    void doRunTask() override;
    std::unique_ptr<TaskResult> getResult() override;
    bool hasControlServerConnection() const override;

private:
    static Poco::Logger& getLogger();

    std::string incomingResponse;
    std::string outgoingResponse;
    std::string incomingResult;
    std::string outgoingResult;
};

}  // namespace tervane::measurement_library
