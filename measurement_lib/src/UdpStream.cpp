#include "UdpStream.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>

namespace tervane::measurement_library {

using udp = boost::asio::ip::udp;

struct UdpStream::Io {
    boost::asio::io_context ios{1};
    // Keeps the I/O thread running after the receive loop has ended (a
    // refused port ends it), so that sends handed over to it still go out.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ios.get_executor()};
    udp::socket socket{ios};
    udp::endpoint endpoint;
    // Asynchronous sends handed over and not yet completed, for flush().
    std::mutex sendsMutex;
    std::condition_variable sendsChanged;
    std::size_t sendsPending = 0;
};

UdpStream::CallbackSlot& UdpStream::CallbackSlot::operator=(ReceiveCallback newCallback) {
    std::lock_guard lock(mutex);
    callback = std::move(newCallback);
    return *this;
}

UdpStream::CallbackSlot::operator bool() const {
    std::lock_guard lock(mutex);
    return static_cast<bool>(callback);
}

UdpStream::ReceiveCallback UdpStream::CallbackSlot::get() const {
    std::lock_guard lock(mutex);
    return callback;
}

namespace {

Poco::Logger& streamLogger() {
    static Poco::Logger& logger = Poco::Logger::get("UdpStream");
    return logger;
}

}  // namespace

Poco::Logger& UdpStream::getLogger() const { return *logger; }

UdpStream::UdpStream(std::string serverHost, int serverPort)
    : logger(&streamLogger(), true), port(serverPort), host(std::move(serverHost)), io(std::make_unique<Io>()) {
    // The system's resolver would take the number modulo 65536.
    if (port < 0 || port > 65535) {
        throw boost::system::system_error(boost::asio::error::invalid_argument, "resolve: port " + std::to_string(port));
    }
    udp::resolver resolver(io->ios);
    // Throws when the name does not resolve; an empty result is not returned.
    const auto results = resolver.resolve(host, std::to_string(port), udp::resolver::flags());
    io->endpoint = *results.begin();

    boost::system::error_code error;
    io->socket.connect(io->endpoint, error);
    if (error) {
        poco_warning_f2(getLogger(), "Unable to connect UDP socket: %s, port: %d", host, port);
        return;
    }
    startReceive();
    poco_information_f2(getLogger(), "Opened UDP socket and listening (%s, port: %d)", host, port);
    ioThread = std::thread([this] { io->ios.run(); });
}

UdpStream::~UdpStream() {
    const auto closeSocket = [this] {
        boost::system::error_code ignored;
        io->socket.close(ignored);
    };
    if (ioThread.joinable()) {
        // On the I/O thread, after the sends handed over before: the pending
        // receive completes as aborted and the context runs out of work.
        boost::asio::post(io->ios, closeSocket);
        io->work.reset();
        ioThread.join();
    } else {
        closeSocket();
    }
}

bool UdpStream::isOpen() const { return ioThread.joinable(); }

void UdpStream::startReceive() {
    io->socket.async_receive(boost::asio::buffer(receiveBuffer),
                             [this](const boost::system::error_code& error, std::size_t count) {
                                 readHandler(error, count);
                             });
}

void UdpStream::readHandler(const boost::system::error_code& error, std::size_t count) {
    if (error) {
        // Cancelled by the destructor, or the system reported an error of the
        // connected peer (a refused port): the loop has ended for good.
        if (error != boost::asio::error::operation_aborted) {
            poco_debug_f3(getLogger(), "UDP receive from %s, port %d ended: %s", host, port, error.message());
        }
        return;
    }
    if (auto callback = receiveCallback.get()) {
        try {
            callback(receiveBuffer, count);
        } catch (const std::exception& e) {
            // The I/O thread must go on; the owner's callback is at fault.
            poco_warning_f1(getLogger(), "UDP receive callback failed: %s", std::string(e.what()));
        }
    }
    startReceive();
}

void UdpStream::writeHandler(const boost::system::error_code&, std::size_t) {
    std::lock_guard lock(io->sendsMutex);
    --io->sendsPending;
    io->sendsChanged.notify_all();
}

void UdpStream::asyncSend(boost::asio::const_buffer& buffer) {
    if (!ioThread.joinable()) {
        return;
    }
    {
        std::lock_guard lock(io->sendsMutex);
        ++io->sendsPending;
    }
    boost::asio::dispatch(io->ios, [this, buffer] {
        io->socket.async_send(buffer, [this](const boost::system::error_code& error, std::size_t count) {
            writeHandler(error, count);
        });
    });
}

bool UdpStream::flush(std::chrono::nanoseconds limit) {
    std::unique_lock lock(io->sendsMutex);
    return io->sendsChanged.wait_for(lock, limit, [this] { return io->sendsPending == 0; });
}

void UdpStream::send(std::string data) {
    boost::asio::const_buffer buffer(data.data(), data.size());
    send(buffer);
}

void UdpStream::send(boost::asio::const_buffer& buffer) {
    if (!ioThread.joinable()) {
        throw boost::system::system_error(boost::asio::error::not_connected, "send");
    }
    std::promise<boost::system::error_code> sent;
    auto outcome = sent.get_future();
    // Runs at once when called on the I/O thread (from the callback).
    boost::asio::dispatch(io->ios, [this, &buffer, &sent] {
        boost::system::error_code error;
        io->socket.send(boost::asio::const_buffer(buffer), 0, error);
        sent.set_value(error);
    });
    if (const auto error = outcome.get()) {
        throw boost::system::system_error(error, "send");
    }
}

}  // namespace tervane::measurement_library
