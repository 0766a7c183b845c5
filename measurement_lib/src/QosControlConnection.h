#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tervane::measurement_library {

// The one connection to the QoS control server that the QoS tests of a run
// share. Made unconnected by the runner; connected on the measurement thread
// before the first QoS test starts; used by the tests from pool threads; it
// serialises its own traffic. Destroyed by the runner after the run.
class QosControlConnection {
public:
    virtual ~QosControlConnection();

    // Opens the connection and completes the start-up exchange; logs and
    // reports failures and returns false, never throws.
    virtual bool connect() = 0;

    // True once an attempt has made the plain socket or the TLS stream
    // (which happens as soon as the host name has resolved).
    virtual bool hasSocket() const = 0;
};

// Makes an unconnected connection from host, port, TLS flag and token line.
using QosControlConnectionFactory = std::function<std::unique_ptr<QosControlConnection>(
    const std::string& host, int port, bool useTls, const std::string& tokenLine)>;

}  // namespace tervane::measurement_library
