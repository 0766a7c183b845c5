#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "TcpConnection.h"

namespace boost::system {
class error_code;
}

namespace tervane::measurement_library {

// The client side of the QoS control protocol: the one connection to the QoS
// control server that the QoS tests of a run share. Each test asks the server
// to prepare the far end of its test with sendCommand, tagged with its request
// id, and gets the server's answer with the same id on a thread of its own.
//
// Lifecycle: the task runner makes it unconnected, calls connect on the
// measurement thread before the first QoS test starts (again only while no
// socket exists), hands the tests a plain pointer and destroys it after every
// test has ended.
//
// Liveness: connect ends within openingTimeout (the whole opening exchange;
// only the system's name look-up may take longer). After that nothing waits
// on the connection but its own I/O thread, which the destructor ends by
// closing the socket; the tests bound their own waits for answers.
//
// Threads: connect on the owner's thread; sendCommand from any thread at any
// time. The I/O thread alone runs the I/O context once the connection is
// open; it writes the queued lines one at a time, in the order sendCommand
// queued them, and reads the answers. It never runs a callback itself: every
// matched answer gets a new detached thread, which the destructor does not
// wait for.
//
// A connection that could not be opened, or whose reading or writing failed
// (the server hung up, reset it, or sent an answer too long), is lost for
// good: every command still waiting for its answer, and every command sent
// after that, gets its lost handler called with the reason, on a new thread
// as well, so that no test waits out its time-out for an answer that cannot
// come.
class QosControlConnection : public TcpConnection {
public:
    using Callback = std::function<void(std::string, std::string)>;
    // Called with the reason the connection is lost, e.g.
    // "QoS control connection lost: End of file".
    using LostCallback = std::function<void(std::string)>;

    // Bound of the whole opening exchange, from resolution to the answer of
    // the time-out request.
    static constexpr std::chrono::milliseconds openingTimeout{10000};
    // The idle time-out asked of the server for this connection.
    static constexpr std::chrono::milliseconds connectionTimeout{600000};
    // Longest answer line taken, without its "\n"; a longer one ends the
    // reading before the answer pattern runs over it.
    static constexpr std::size_t maxAnswerLength = 4096;

    // `token`: the whole token line, "TOKEN " + agent identifier + the rest of the token.
    QosControlConnection(std::string host, int port, bool tls, std::string token);
    ~QosControlConnection() override;

    // Runs the opening exchange and starts the reader and the I/O thread;
    // false on any failure (logged), never throws.
    virtual bool connect();

    // Replaces openingTimeout for the next connect.
    void setOpeningTimeout(std::chrono::milliseconds limit);

    // Asks the server for `timeout` of idleness before it drops the
    // connection and reads its answer; used by connect.
    void setTimeout(std::chrono::milliseconds timeout);

    // Registers `callback` under `id` (replacing one registered before) and
    // queues `command` + " +ID" + `id`; returns at once. The callback is
    // called at most once, with the answer's text and the id, on a new thread.
    // Once the connection is lost `lost` is called instead (on a new thread),
    // at once when it is lost already; either of the two runs, never both.
    void sendCommand(std::string command, std::string id, Callback callback, LostCallback lost = {});

    // Why the connection is lost; nothing while it may still answer.
    std::optional<std::string> lostReason() const;

    Poco::Logger& getLogger() const;

    // An answer line split into its text and request id, as "(.*)\s+\+ID([\d]*)"
    // finds them; nothing when the line carries no id.
    static std::optional<std::pair<std::string, std::string>> splitAnswer(const std::string& line);

private:
    struct AsyncIo;

    // The opening exchange of connect.
    bool open();
    void trySend();
    void onSent(const boost::system::error_code& error, std::size_t bytes);
    void onReceive(const boost::system::error_code& error, std::size_t bytes);
    void armReader();
    // Records `reason` (the first one stays) and calls the lost handlers of
    // every command still waiting.
    void markLost(const std::string& reason);

    struct Pending {
        Callback answered;
        LostCallback lost;
    };

    std::unique_ptr<AsyncIo> async;
    // Lines not yet completely written, oldest first; the head is being written.
    std::deque<std::string> messageQueue;
    std::string token;
    std::chrono::milliseconds openingLimit = openingTimeout;
    std::shared_ptr<std::map<std::string, Pending>> callbacks;
    std::optional<std::string> lost;
    // Under messageQueueMutex: the I/O thread runs; a write is in flight; a
    // write failed and nothing more is written.
    bool ioRunning = false;
    bool writing = false;
    bool writingStopped = false;

    // Guards messageQueue, callbacks, lost and the flags above of every connection.
    static std::recursive_mutex& messageQueueMutex();
};

}  // namespace tervane::measurement_library
