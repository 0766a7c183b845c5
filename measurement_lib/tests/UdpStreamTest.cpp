// The UDP stream over real loopback sockets: a plain UDP socket of the test
// plays the server.

#include <gtest/gtest.h>

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "UdpStream.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/TimeFactor.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::eventually;
using tervane::testing::freeLoopbackPortBelowEphemeralRange;
using tervane::testing::scaled;

namespace {

// What the stream handed to its callback, in order.
class Received {
public:
    UdpStream::ReceiveCallback callback() {
        return [this](UdpStream::Datagram bytes, std::size_t count) {
            std::lock_guard lock(mutex_);
            calls_.push_back({bytes, count});
        };
    }
    struct Call {
        UdpStream::Datagram bytes;
        std::size_t count;
        std::string datagram() const { return std::string(bytes.data(), count); }
    };
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t size() const { return calls().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// A UDP socket on 127.0.0.1 that answers the stream's socket.
class Server {
public:
    Server() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {}
    explicit Server(std::uint16_t port) : socket_(Poco::Net::SocketAddress("127.0.0.1", port)) {}
    int port() const { return socket_.address().port(); }

    // The next datagram, and who sent it; nothing within `limit`.
    std::optional<std::string> receive(std::chrono::milliseconds limit = 2000ms) {
        if (!socket_.poll(Poco::Timespan(limit.count() * 1000), Poco::Net::Socket::SELECT_READ)) {
            return std::nullopt;
        }
        std::string buffer(2048, '\0');
        const int n = socket_.receiveFrom(buffer.data(), static_cast<int>(buffer.size()), client_);
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
    void answer(const std::string& datagram) { socket_.sendTo(datagram.data(), static_cast<int>(datagram.size()), client_); }
    const Poco::Net::SocketAddress& client() const { return client_; }

private:
    Poco::Net::DatagramSocket socket_;
    Poco::Net::SocketAddress client_;
};

// The stream's first datagram tells the server where the stream is.
void introduce(UdpStream& stream, Server& server) {
    stream.send("hello");
    ASSERT_EQ(server.receive(), "hello");
}

TEST(UdpStreamTest, DatagramsOfEachSizeReachTheCallbackWithTheirCount) {
    Server server;
    UdpStream stream("127.0.0.1", server.port());
    ASSERT_TRUE(stream.isOpen());
    Received received;
    stream.receiveCallback = received.callback();
    ASSERT_NO_FATAL_FAILURE(introduce(stream, server));

    std::string first(46, '\0');
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('A' + i % 26);
    const std::string big(1500, 'x');
    server.answer(first);
    ASSERT_TRUE(eventually([&] { return received.size() == 1; }));
    server.answer("0123456789");
    ASSERT_TRUE(eventually([&] { return received.size() == 2; }));
    server.answer(big);
    ASSERT_TRUE(eventually([&] { return received.size() == 3; }));

    const auto calls = received.calls();
    EXPECT_EQ(calls[0].datagram(), first);
    // The buffer past the count still holds the rest of the earlier datagram.
    EXPECT_EQ(calls[1].count, 10u);
    EXPECT_EQ(std::string(calls[1].bytes.data(), 46), "0123456789" + first.substr(10));
    // A datagram longer than the buffer is cut to its first 1024 bytes.
    EXPECT_EQ(calls[2].count, UdpStream::receiveBufferSize);
    EXPECT_EQ(calls[2].datagram(), big.substr(0, 1024));
}

TEST(UdpStreamTest, OnlyTheServersAddressAndPortAreHeard) {
    Server server;
    UdpStream stream("127.0.0.1", server.port());
    Received received;
    stream.receiveCallback = received.callback();
    ASSERT_NO_FATAL_FAILURE(introduce(stream, server));

    // Aimed at the stream's own port: another port of the server's address,
    // and the server's port on another loopback address.
    Poco::Net::DatagramSocket otherPort(Poco::Net::SocketAddress("127.0.0.1", 0));
    otherPort.sendTo("intruder", 8, server.client());
    Poco::Net::DatagramSocket otherAddress(Poco::Net::SocketAddress("127.0.0.2", server.port()));
    otherAddress.sendTo("intruder", 8, server.client());
    server.answer("from the server");
    ASSERT_TRUE(eventually([&] { return received.size() >= 1; }));
    std::this_thread::sleep_for(100ms);
    const auto calls = received.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].datagram(), "from the server");
}

TEST(UdpStreamTest, DatagramsWithoutACallbackAreDroppedAndTheLoopGoesOn) {
    Server server;
    UdpStream stream("127.0.0.1", server.port());
    ASSERT_NO_FATAL_FAILURE(introduce(stream, server));
    server.answer("nobody listens");
    std::this_thread::sleep_for(100ms);

    Received received;
    stream.receiveCallback = received.callback();
    EXPECT_TRUE(static_cast<bool>(stream.receiveCallback));
    server.answer("now heard");
    ASSERT_TRUE(eventually([&] { return received.size() == 1; }));
    EXPECT_EQ(received.calls()[0].datagram(), "now heard");
}

TEST(UdpStreamTest, RefusedPortEndsTheReceivingButNotTheSending) {
    const std::uint16_t port = freeLoopbackPortBelowEphemeralRange(SOCK_DGRAM);
    auto stream = std::make_unique<UdpStream>("127.0.0.1", port);
    Received received;
    stream->receiveCallback = received.callback();
    // Nobody listens: the system answers with port unreachable, which the
    // pending receive gets as an error.
    stream->send("anyone?");
    std::this_thread::sleep_for(200ms);

    Server server(port);
    const std::string later = "after the refusal";
    boost::asio::const_buffer buffer(later.data(), later.size());
    stream->asyncSend(buffer);
    ASSERT_EQ(server.receive(), later);
    server.answer("not delivered any more");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(received.size(), 0u);

    // The loop has ended already; the destructor only ends the idle thread.
    const auto before = std::chrono::steady_clock::now();
    stream.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, scaled(1s, 3s));
}

TEST(UdpStreamTest, SendsFromSeveralThreadsWhileReceiving) {
    Server server;
    UdpStream stream("127.0.0.1", server.port());
    std::atomic<int> answered{0};
    // The callback answers on the I/O thread with a blocking send of its own.
    stream.receiveCallback = [&](UdpStream::Datagram bytes, std::size_t count) {
        stream.send("ack " + std::string(bytes.data(), count));
        ++answered;
    };
    ASSERT_NO_FATAL_FAILURE(introduce(stream, server));

    constexpr int threads = 4;
    constexpr int each = 50;
    // The bytes stay alive until the stream is gone.
    std::vector<std::string> datagrams(threads * each);
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                auto& datagram = datagrams[static_cast<std::size_t>(t * each + i)];
                datagram = "t" + std::to_string(t) + "#" + std::to_string(i);
                boost::asio::const_buffer buffer(datagram.data(), datagram.size());
                stream.asyncSend(buffer);
                if (i % 10 == 0) {
                    stream.send("sync");
                }
            }
        });
    }
    // Loopback keeps every datagram of this small burst, so the test waits for all of them and
    // for an ack of each ping; a sender held up by a busy machine is only later, not lost.
    constexpr int expected = threads * each + threads * (each / 10);
    int heard = 0;
    int pings = 0;
    int answers = 0;
    while (heard < expected || answers < pings) {
        auto datagram = server.receive(std::chrono::duration_cast<std::chrono::milliseconds>(scaled(10s)));
        if (!datagram) {
            break;
        }
        if (datagram->rfind("ack ", 0) == 0) {
            ++answers;
        } else {
            ++heard;
            if (heard % 20 == 0) {
                server.answer("ping " + std::to_string(heard));
                ++pings;
            }
        }
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(answers, pings);
    // The callback counts an ack once its send has returned, which may be after the ack arrived.
    EXPECT_TRUE(eventually([&] { return answered.load() == pings; }, 5000ms)) << answered.load();
}

TEST(UdpStreamTest, FlushReturnsOnceTheSendsHandedOverHaveGoneOut) {
    // The callback holds the I/O thread until released, however the test ends (and these outlive
    // the stream, whose thread the callback may still be leaving).
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    Server server;
    UdpStream stream("127.0.0.1", server.port());
    stream.receiveCallback = [&](UdpStream::Datagram, std::size_t) {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, 20s, [&] { return released; });
    };
    const std::unique_ptr<decltype(release), void (*)(decltype(release)*)> releaseAtEnd(&release,
                                                                                        [](auto* r) { (*r)(); });
    ASSERT_NO_FATAL_FAILURE(introduce(stream, server));
    server.answer("hold");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, scaled(5s), [&] { return held; }));
    }
    const std::vector<std::string> datagrams = {"one", "two", "three"};
    for (const auto& datagram : datagrams) {
        boost::asio::const_buffer buffer(datagram.data(), datagram.size());
        stream.asyncSend(buffer);
    }
    EXPECT_FALSE(stream.flush(50ms)) << "the I/O thread is held: nothing has gone out";
    EXPECT_EQ(server.receive(0ms), std::nullopt);

    release();
    ASSERT_TRUE(stream.flush(5s));
    // On loopback a datagram sent is already in the receiver's buffer.
    for (const auto& datagram : datagrams) {
        EXPECT_EQ(server.receive(0ms), datagram);
    }
}

TEST(UdpStreamTest, PortsOutsideTheirRangeAreRefusedBeforeAnyThreadStarts) {
    for (const int port : {-1, 65536, 70000}) {
        SCOPED_TRACE(port);
        EXPECT_THROW(UdpStream("127.0.0.1", port), boost::system::system_error);
    }
}

TEST(UdpStreamTest, StreamThatCannotConnectIsInert) {
    // The broadcast address is refused to a socket not allowed to broadcast.
    UdpStream stream("255.255.255.255", 5000);
    EXPECT_FALSE(stream.isOpen());
    const std::string datagram = "dropped";
    boost::asio::const_buffer buffer(datagram.data(), datagram.size());
    stream.asyncSend(buffer);
    EXPECT_THROW(stream.send(datagram), boost::system::system_error);
    EXPECT_TRUE(stream.flush(0ms)) << "nothing was handed over";
}

}  // namespace
