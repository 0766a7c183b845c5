#pragma once

#include <memory>
#include <string>

#include "tasks/BaseTask.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/QosTaskResults.h"

namespace tervane::measurement_library {

// The non-transparent proxy test ("NON_TRANSPARENT_PROXY"): asks the QoS
// control server over the run's shared control connection to listen on
// "port" ("NTPTEST <port>", tagged with the qos_test_uid), then sends the
// configured request line to that port and passes when the server sends the
// same line back; something on the path that changes the line fails it.
//
// An empty request proves nothing, and a failed read is no echo: both end the
// test with status ERROR.
//
// Liveness: doRunTask blocks its pool thread at most "timeout" for the
// server's answer, then at most "timeout" again for the test connection
// (connection, the line out and the line back), plus the system's name look-up.
//
// Threads: doRunTask and getResult on one pool thread; the answer handler on a
// thread of the control connection, meeting the task through a shared wait state.
class NonTransparentProxyTask : public BaseTask {
public:
    NonTransparentProxyTask();
    ~NonTransparentProxyTask() override;

    // True for a non-null NonTransparentProxyTaskConfiguration.
    static bool canHandleTestRequest(TaskConfiguration* configuration);
    // A task named "NON_TRANSPARENT_PROXY", not run yet, configured with `configuration`.
    static std::unique_ptr<NonTransparentProxyTask> createInstance(TaskConfiguration* configuration);

    // TaskException: no configuration, not a proxy test configuration, no
    // "port"; TaskTimeoutException "Timeout waiting for QoS server result"; an
    // error of the test connection's connect; a "timeout" or "port" that is no
    // number. A refusal by the server, a changed or missing echo and an empty
    // request set the status ERROR.
    void doRunTask() override;
    std::unique_ptr<TaskResult> getResult() override;
    bool hasControlServerConnection() const override;

private:
    static Poco::Logger& getLogger();

    std::string response;
};

}  // namespace tervane::measurement_library
