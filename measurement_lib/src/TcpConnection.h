#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace Poco {
class Logger;
}

namespace tervane::measurement_library {

// A blocking, line-oriented TCP client with optional TLS: one object is one
// connection to one host and port. Lines end with "\n" alone; a "\r" before it
// stays part of the line.
//
// Liveness: every blocking step (resolution, connection, TLS handshake, each
// write, each read) ends within the operation time-out, or at the deadline
// when one is set and comes first. A step that runs out of time fails like any
// other failure of that step, and the socket is closed, since a TLS stream is
// unusable after an interrupted step. The one exception is the system's name
// look-up, which ends when the system resolver gives up.
//
// A line holds at most maxLineLength bytes; a longer one fails the read before
// anything looks at it.
//
// TLS verifies the certificate chain against the platform's trust store (which
// OpenSSL takes from SSL_CERT_FILE and SSL_CERT_DIR when they are set) and the
// certificate's match with `host`, and sends `host` as server name indication
// when it is a name rather than an address.
//
// Threads: used by one thread at a time; no lock. The blocking calls run the
// connection's I/O context on the calling thread, so they must not be called
// while another thread runs it (QosControlConnection uses them only before its
// own I/O thread starts).
class TcpConnection {
public:
    // Longest line taken, without its "\n".
    static constexpr std::size_t maxLineLength = 8192;
    // Bound of one blocking step when the owner sets none.
    static constexpr std::chrono::milliseconds defaultOperationTimeout{10000};

    TcpConnection(std::string host, int port, bool tls, std::string name);
    virtual ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Resolves, connects to the first endpoint that accepts and, with TLS,
    // performs the handshake; returns true. A second call replaces the socket.
    // Throws boost::system::system_error (a std::runtime_error) whose text
    // begins with the failed step: "resolve", "connect" or "handshake".
    bool connect();

    // Write `message` and "\n" (or `message` alone); a failure is logged, never thrown.
    void sendMessage(std::string message);
    void sendMessageWithoutEndl(std::string message);

    // The next line without its "\n"; an empty string when the read failed
    // (logged; nothing is logged before connect).
    std::string readLine();
    // The same, but nothing when the read failed, so that an empty line and a
    // failed read can be told apart.
    std::optional<std::string> tryReadLine();
    // Every line up to and including the first empty one, each followed by
    // "\n"; an empty string when a read failed.
    std::string readMultiLine();

    // Returns true; the socket is closed when the object is destroyed.
    bool close();

    // name + "_" + host + ":" + port
    std::string debugStr() const;
    Poco::Logger& getLogger() const;

    // True once connect has made the plain socket or the TLS stream (from the
    // moment the host name has resolved).
    virtual bool hasSocket() const;

    // The address connect reached: where a name has several addresses (as
    // "localhost" has ::1 and 127.0.0.1), the first that accepted. Nothing
    // before connect has succeeded, nor after a connect that threw (a TLS
    // handshake that failed on an accepted connection included).
    const std::optional<std::string>& connectedAddress() const { return reached; }
    // `serverHost` itself, unless it is the host of this connection and connect
    // reached it: then that address. Datagrams for the same server then go
    // where this connection went, not to an address that never answered.
    std::string addressFor(const std::string& serverHost) const;

    // Bound of each later blocking step.
    void setOperationTimeout(std::chrono::milliseconds timeout);
    // No blocking step runs past `deadline`; nothing: no deadline.
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Every later blocking step ends within `budget` from now.
    void limitTo(std::chrono::nanoseconds budget);

protected:
    struct Io;  // the Asio state, kept out of this widely included header

    std::unique_ptr<Io> io;
    bool tls;
    int port;
    std::string host;
    std::string name;

private:
    std::chrono::steady_clock::duration stepLimit() const;
    void write(const std::string& bytes);

    std::chrono::milliseconds operationTimeout = defaultOperationTimeout;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<std::string> reached;
};

}  // namespace tervane::measurement_library
