#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace boost::asio {
class const_buffer;
}

namespace boost::system {
class error_code;
}

namespace tervane::measurement_library {

// The UDP endpoint of the QoS tests that exchange datagrams with the QoS test
// server: a UDP socket connected to one server address and port, with an I/O
// context and an I/O thread of its own. From construction to destruction it
// receives datagrams and hands each one to receiveCallback, while the owner
// sends from any of its threads.
//
// Being connected, the socket is given only datagrams that come from the
// server's address and port; the system drops any other.
//
// Liveness: the constructor blocks for the system's name look-up only. Sends
// never block the caller for longer than the system takes the datagram. The
// destructor ends the I/O thread at once (it closes the socket on that thread
// and joins it).
//
// Threads: the receive completions, receiveCallback and the completions of
// asynchronous sends run on the I/O thread, one at a time. Every operation on
// the socket runs there too: asyncSend and send hand theirs over to it, so the
// owner's threads never touch the socket while the receive loop uses it. The
// callback must not destroy the stream (the destructor joins the I/O thread).
// Neither copied nor moved; the owner destroys it on its own thread.
class UdpStream {
public:
    static constexpr std::size_t receiveBufferSize = 1024;
    using Datagram = std::array<char, receiveBufferSize>;
    // A copy of the whole receive buffer and the byte count of this datagram;
    // the bytes from the count on are left over from earlier datagrams.
    using ReceiveCallback = std::function<void(Datagram, std::size_t)>;

    // The callback slot: the owner assigns it while the I/O thread may be
    // calling it, so both sides go through a lock. The I/O thread calls a copy
    // taken under the lock, so a callback may replace itself.
    class CallbackSlot {
    public:
        CallbackSlot& operator=(ReceiveCallback callback);
        explicit operator bool() const;
        ReceiveCallback get() const;

    private:
        mutable std::mutex mutex;
        ReceiveCallback callback;
    };

    // Resolves host and port (no resolver flags), takes the first address,
    // connects the socket to it and starts receiving. A failed resolution, and
    // a port outside 0 to 65535, are thrown (boost::system::system_error). A failed connection is logged and
    // leaves the stream inert: nothing is received, asyncSend drops what it is
    // given and send throws.
    UdpStream(std::string host, int port);
    ~UdpStream();
    UdpStream(const UdpStream&) = delete;
    UdpStream& operator=(const UdpStream&) = delete;

    // Empty after construction; datagrams received while it is empty are dropped.
    CallbackSlot receiveCallback;

    // Starts sending the buffer's bytes as one datagram and returns at once;
    // a send error is dropped. The bytes must stay unchanged and alive until
    // the send has completed or the stream is destroyed.
    void asyncSend(boost::asio::const_buffer& buffer);

    // Waits until every datagram handed to asyncSend before has gone to the system (or failed),
    // so that what the owner says next on another connection cannot overtake them; false when
    // `limit` passed first. True at once for an inert stream. Not from the callback, whose
    // thread completes the sends.
    bool flush(std::chrono::nanoseconds limit);

    // Sends the bytes as one datagram and returns when the system has taken
    // them; a failure is thrown as boost::system::system_error "send: ...".
    void send(std::string data);
    void send(boost::asio::const_buffer& buffer);

    // False when the connection failed and the stream is inert.
    bool isOpen() const;

    Poco::Logger& getLogger() const;

private:
    struct Io;  // the Asio state, kept out of this header

    void startReceive();
    void readHandler(const boost::system::error_code& error, std::size_t count);
    void writeHandler(const boost::system::error_code& error, std::size_t count);

    // First of all, so that a stream made on a thread nobody joins (an answer
    // handler of the control connection) logs through a logger that outlives
    // the process's own release of its loggers at exit.
    mutable Poco::AutoPtr<Poco::Logger> logger;  // mutable: logging changes no state of the stream
    Datagram receiveBuffer{};
    int port;
    std::string host;
    std::unique_ptr<Io> io;
    std::thread ioThread;
};

}  // namespace tervane::measurement_library
