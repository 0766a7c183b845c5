// The TLS stream against Asio's own TLS stream as the other end (an implementation of its own,
// so that each checks the other), over loopback sockets. A relay between the two can cut the
// server's bytes into small pieces, end the connection in the middle of a record, or note the
// lengths of the client's records.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/TrustedTestCertificates.h"
#include "protocol/TlsStream.h"
#include "support/TimeFactor.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;
using protocol::TlsStream;
using tervane::testing::TrustedTestCertificates;
using Bytes = std::vector<std::uint8_t>;
template <class T = void>
using Task = asio::awaitable<T>;
using ServerStream = ssl::stream<tcp::socket>;

const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
    }
    return bytes;
}

std::pair<tcp::socket, tcp::socket> connectedPair(asio::io_context& io) {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    tcp::socket server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    return {std::move(client), std::move(server)};
}

// The outcome of one operation, kept by `store` (awaitable operators cannot join tuples).
struct Outcome {
    error_code ec;
    std::size_t n = 0;
};

template <class Operation>
Task<> store(Operation operation, Outcome& out) {
    auto result = co_await std::move(operation);
    out.ec = std::get<0>(result);
    if constexpr (std::tuple_size_v<decltype(result)> > 1) {
        out.n = std::get<1>(result);
    }
}

Task<> sleep(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(tuple);
}

// Forwards bytes both ways between a client socket and a server socket.
struct Relay {
    // How the server's bytes reach the client: as they come, or in pieces (each after a short
    // pause, so that headers and records reach the client split across its reads) of the sizes
    // of `pieces` in turn, or cut where a record's next header ends (a record arrives whole
    // with the next one's header) or in the middle of each header.
    enum class Split { none, pieces, afterNextHeader, inHeader } split = Split::none;
    std::vector<std::size_t> pieces = {1, 4, 700, 3000};
    // Once set: at most this many bytes of the server's go to the client, then the relay ends
    // the client's connection.
    std::optional<std::size_t> cut_after;
    // Once set: the server's byte at this offset of its stream reaches the client changed.
    std::optional<std::size_t> spoil_at;
    std::size_t to_client = 0;
    // The type and length of every record the client sent (from its record headers).
    std::vector<std::pair<std::uint8_t, std::size_t>> client_records;
    Bytes client_bytes;

    // What `from` gave, or 0 once it has ended (the end is passed on to `to`).
    static Task<std::size_t> read_or_pass_the_end(tcp::socket& from, tcp::socket& to, std::array<std::uint8_t, 65536>& buffer) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), tuple);
        if (ec) {
            error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return 0;
        }
        co_return n;
    }

    Task<> client_to_server(tcp::socket& from, tcp::socket& to) {
        std::array<std::uint8_t, 65536> buffer{};
        for (;;) {
            const std::size_t n = co_await read_or_pass_the_end(from, to, buffer);
            if (n == 0) {
                co_return;
            }
            client_bytes.insert(client_bytes.end(), buffer.begin(), buffer.begin() + n);
            note_records();
            auto [ec2, n2] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), tuple);
            if (ec2) {
                co_return;
            }
        }
    }

    Task<> server_to_client(tcp::socket& from, tcp::socket& to) {
        std::array<std::uint8_t, 65536> buffer{};
        for (;;) {
            const std::size_t n = co_await read_or_pass_the_end(from, to, buffer);
            if (n == 0) {
                co_return;
            }
            server_bytes.insert(server_bytes.end(), buffer.begin(), buffer.begin() + n);
            std::size_t done = 0;
            while (done < n) {
                std::size_t step = piece_end(to_client, to_client + n - done) - to_client;
                if (cut_after) {
                    step = std::min(step, *cut_after - std::min(*cut_after, to_client));
                    if (step == 0) {
                        error_code ignored;
                        to.shutdown(tcp::socket::shutdown_both, ignored);
                        co_return;
                    }
                }
                if (spoil_at && *spoil_at >= to_client && *spoil_at < to_client + step) {
                    buffer[done + (*spoil_at - to_client)] ^= 0x40;
                }
                auto [ec2, n2] = co_await asio::async_write(to, asio::buffer(buffer.data() + done, step), tuple);
                if (ec2) {
                    co_return;
                }
                done += step;
                to_client += step;
                if (split != Split::none) {
                    co_await sleep(1ms);
                }
            }
        }
    }

    // Where the piece that starts at `at` (an offset in the server's byte stream) ends, `end` being
    // as far as the server's bytes have come.
    std::size_t piece_end(std::size_t at, std::size_t end) {
        if (split == Split::none) {
            return end;
        }
        if (split == Split::pieces) {
            return std::min(end, at + pieces[piece_++ % pieces.size()]);
        }
        const std::size_t cut = split == Split::afterNextHeader ? 5 : 2;
        while (next_record_ + cut <= at) {
            if (next_record_ + 5 > server_bytes.size()) {
                return end;
            }
            next_record_ += 5 + ((std::size_t(server_bytes[next_record_ + 3]) << 8) | server_bytes[next_record_ + 4]);
        }
        return std::min(end, next_record_ + cut);
    }
    Bytes server_bytes;
    std::size_t piece_ = 0;
    std::size_t next_record_ = 0;

    void note_records() {
        while (parsed_ + 5 <= client_bytes.size()) {
            const std::size_t length = (std::size_t(client_bytes[parsed_ + 3]) << 8) | client_bytes[parsed_ + 4];
            if (parsed_ + 5 + length > client_bytes.size()) {
                return;
            }
            client_records.emplace_back(client_bytes[parsed_], length);
            parsed_ += 5 + length;
        }
    }
    std::size_t parsed_ = 0;
};

// A client TlsStream and an Asio TLS server, connected directly or through a relay; the
// client checks the chain and the name "localhost".
class TlsStreamTest : public ::testing::Test {
protected:
    TlsStreamTest() {
        const auto identity = TrustedTestCertificates::certificates().server();
        server_context_.use_certificate_chain_file(identity.certificateFile);
        server_context_.use_private_key_file(identity.privateKeyFile, ssl::context::pem);
        SSL_CTX_set_min_proto_version(server_context_.native_handle(), TLS1_3_VERSION);
        client_context_.set_default_verify_paths();
        client_context_.set_verify_mode(ssl::verify_peer);
    }

    void connect(bool through_relay, std::size_t input_capacity = protocol::tlsDefaultInputCapacity) {
        auto [client, server_end] = connectedPair(io_);
        if (through_relay) {
            auto [relay_server_side, server] = connectedPair(io_);
            relay_client_ = std::move(server_end);
            relay_server_ = std::move(relay_server_side);
            server_.emplace(std::move(server), server_context_);
            asio::co_spawn(io_, relay_.client_to_server(*relay_client_, *relay_server_), asio::detached);
            asio::co_spawn(io_, relay_.server_to_client(*relay_server_, *relay_client_), asio::detached);
        } else {
            server_.emplace(std::move(server_end), server_context_);
        }
        client_.emplace(std::move(client), client_context_.native_handle(), input_capacity);
        SSL_set_tlsext_host_name(client_->native_handle(), "localhost");
        SSL_set1_host(client_->native_handle(), "localhost");
    }

    Task<> handshake() {
        Outcome client, server;
        co_await (store(client_->async_handshake(ssl::stream_base::client, tuple), client) &&
                  store(server_->async_handshake(ssl::stream_base::server, tuple), server));
        EXPECT_FALSE(client.ec) << client.ec.message();
        EXPECT_FALSE(server.ec) << server.ec.message();
    }

    // Both directions at once; every byte must arrive as it was sent.
    Task<> exchange(const Bytes& down, const Bytes& up) {
        Bytes got_down(down.size());
        Bytes got_up(up.size());
        Outcome write_down, read_down, write_up, read_up;
        co_await (store(asio::async_write(*server_, asio::buffer(down), tuple), write_down) &&
                  store(asio::async_read(*client_, asio::buffer(got_down), tuple), read_down) &&
                  store(asio::async_write(*client_, asio::buffer(up), tuple), write_up) &&
                  store(asio::async_read(*server_, asio::buffer(got_up), tuple), read_up));
        EXPECT_FALSE(write_down.ec);
        EXPECT_FALSE(read_down.ec) << read_down.ec.message();
        EXPECT_FALSE(write_up.ec) << write_up.ec.message();
        EXPECT_FALSE(read_up.ec) << read_up.ec.message();
        EXPECT_EQ(write_up.n, up.size());
        EXPECT_TRUE(got_down == down);
        EXPECT_TRUE(got_up == up);
    }

    // Runs `body` to its end, at most 20 s.
    void run(Task<> body) {
        bool done = false;
        std::exception_ptr failure;
        asio::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
            done = true;
            failure = e;
        });
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < end) {
            io_.run_one_for(end - std::chrono::steady_clock::now());
        }
        ASSERT_TRUE(done) << "the exchange did not end in time";
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    asio::io_context io_;
    ssl::context server_context_{ssl::context::tls_server};
    ssl::context client_context_{ssl::context::tls_client};
    Relay relay_;
    std::optional<tcp::socket> relay_client_;
    std::optional<tcp::socket> relay_server_;
    std::optional<ServerStream> server_;
    std::optional<TlsStream> client_;
};

TEST_F(TlsStreamTest, RecordsSplitAcrossReadsArriveWhole) {
    relay_.split = Relay::Split::pieces;
    connect(true);
    run([this]() -> Task<> {
        co_await handshake();
        co_await exchange(pattern(100 * 1024, 1), pattern(1024 * 1024 + 3, 2));
    }());
}

TEST_F(TlsStreamTest, ManyRecordsAlreadyReceivedFillOneRead) {
    connect(false);
    run([this]() -> Task<> {
        co_await handshake();
        // Twenty records of 1000 bytes each, all on the client's socket before it reads.
        Bytes sent;
        for (std::uint8_t i = 0; i < 20; ++i) {
            const Bytes record = pattern(1000, i);
            auto [ec, n] = co_await asio::async_write(*server_, asio::buffer(record), tuple);
            EXPECT_FALSE(ec);
            sent.insert(sent.end(), record.begin(), record.end());
        }
        co_await sleep(50ms);
        Bytes got(64 * 1024);
        auto [ec, n] = co_await client_->async_read_some(asio::buffer(got), tuple);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, sent.size());
        got.resize(n);
        EXPECT_TRUE(got == sent);
    }());
}

// A stream made with less input than the default (the client's 64 KiB, and a capacity below
// one record, which is raised to one) still takes every record whole, however the bytes arrive.
struct InputCase {
    const char* name;
    std::size_t capacity;
    Relay::Split split;
};

void PrintTo(const InputCase& c, std::ostream* out) {
    const char* splits[] = {"as they come", "in pieces", "cut after the next header", "cut in their headers"};
    *out << c.name << ": input of " << c.capacity << " bytes, records " << splits[static_cast<int>(c.split)];
}

class TlsStreamInputTest : public TlsStreamTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(TlsStreamInputTest, EveryRecordArrivesWhole) {
    relay_.split = GetParam().split;
    connect(true, GetParam().capacity);
    run([this]() -> Task<> {
        co_await handshake();
        co_await exchange(pattern(1024 * 1024 + 5, 3), pattern(64 * 1024, 4));
    }());
}

INSTANTIATE_TEST_SUITE_P(
    Capacities, TlsStreamInputTest,
    ::testing::Values(InputCase{"Default", 64 * 1024, Relay::Split::none},
                      InputCase{"DefaultWithTheNextHeader", 64 * 1024, Relay::Split::afterNextHeader},
                      InputCase{"BelowARecord", 1, Relay::Split::none},
                      InputCase{"BelowARecordWithTheNextHeader", 1, Relay::Split::afterNextHeader},
                      InputCase{"BelowARecordHeadersSplit", 1, Relay::Split::inHeader}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsStreamTest, AChunkAndItsFlagGoOutInFullRecords) {
    connect(true);
    run([this]() -> Task<> {
        co_await handshake();
        const Bytes payload = pattern(64 * 1024, 3);
        const std::uint8_t flag = 0xFF;
        const std::array<asio::const_buffer, 2> chunk = {asio::buffer(payload), asio::buffer(&flag, 1)};
        Bytes got(payload.size() + 1);
        Outcome written, read;
        co_await (store(asio::async_write(*client_, chunk, tuple), written) &&
                  store(asio::async_read(*server_, asio::buffer(got), tuple), read));
        EXPECT_FALSE(written.ec);
        EXPECT_FALSE(read.ec) << read.ec.message();
        EXPECT_EQ(got.back(), flag);
        // Application records of the client after its Finished (which comes first, in a record
        // of the same type): each holds 16 KiB, plus its type byte and a 16-byte tag, but the
        // last one with the flag.
        std::vector<std::size_t> lengths;
        for (const auto& [type, length] : relay_.client_records) {
            if (type == 23) {
                lengths.push_back(length);
            }
        }
        EXPECT_FALSE(lengths.empty());
        if (!lengths.empty()) {
            lengths.erase(lengths.begin());
        }
        EXPECT_EQ(lengths, (std::vector<std::size_t>{16401, 16401, 16401, 16401, 18}));
    }());
}

// Records cut where the client's reads meet a new edge, splitting only what comes after the
// handshake.
struct SplitCase {
    const char* name;
    Relay::Split split;
    std::vector<std::size_t> pieces;
    std::size_t down;
};

void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class TlsStreamSplitTest : public TlsStreamTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(TlsStreamSplitTest, RecordsArriveWhole) {
    const auto& c = GetParam();
    connect(true);
    run([this, &c]() -> Task<> {
        co_await handshake();
        relay_.pieces = c.pieces;
        relay_.split = c.split;
        co_await exchange(pattern(c.down, 11), pattern(64 * 1024, 12));
    }());
}

INSTANTIATE_TEST_SUITE_P(
    Splits, TlsStreamSplitTest,
    ::testing::Values(SplitCase{"OneByteAtATime", Relay::Split::pieces, {1}, 1500},
                      SplitCase{"ARecordWithTheNextOnesHeader", Relay::Split::afterNextHeader, {}, 100 * 1024 + 7},
                      SplitCase{"HeadersSplitInTwo", Relay::Split::inHeader, {}, 100 * 1024 + 7}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
    const char* name;
    // How the server ends: close_notify, the TCP end, the relay's cut in mid-record, or a reset.
    enum class How { CloseNotify, TcpEnd, CutInRecord, Reset } how;
    error_code expected;
    // The end is on the client's socket together with the data, before the client reads.
    bool withTheData = false;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class TlsStreamEndTest : public TlsStreamTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TlsStreamEndTest, ReadsWhatCameThenTheEnd) {
    const auto& c = GetParam();
    connect(c.how == EndCase::How::CutInRecord);
    run([this, &c]() -> Task<> {
        co_await handshake();
        const Bytes data = pattern(5000, 4);
        auto [ec, n] = co_await asio::async_write(*server_, asio::buffer(data), tuple);
        EXPECT_FALSE(ec);
        Bytes got(data.size());
        auto read_the_data = [&]() -> Task<> {
            auto [read_ec, read_n] = co_await asio::async_read(*client_, asio::buffer(got), tuple);
            EXPECT_FALSE(read_ec) << read_ec.message();
            EXPECT_TRUE(got == data);
        };
        if (!c.withTheData) {
            co_await read_the_data();
        }
        switch (c.how) {
            case EndCase::How::CloseNotify: {
                // Asio's shutdown waits for the client's close_notify, which never comes here.
                Outcome ignored;
                co_await (store(server_->async_shutdown(tuple), ignored) || sleep(100ms));
                break;
            }
            case EndCase::How::TcpEnd:
                server_->next_layer().shutdown(tcp::socket::shutdown_both);
                break;
            case EndCase::How::CutInRecord: {
                relay_.cut_after = relay_.to_client + 100;
                const Bytes more = pattern(20000, 5);
                auto [more_ec, more_n] = co_await asio::async_write(*server_, asio::buffer(more), tuple);
                EXPECT_FALSE(more_ec);
                break;
            }
            case EndCase::How::Reset:
                server_->next_layer().set_option(asio::socket_base::linger(true, 0));
                server_->next_layer().close();
                break;
        }
        if (c.withTheData) {
            co_await sleep(50ms);
            co_await read_the_data();
        }
        Bytes rest(100);
        auto [end_ec, end_n] = co_await client_->async_read_some(asio::buffer(rest), tuple);
        EXPECT_EQ(end_ec, c.expected) << end_ec.message();
        EXPECT_EQ(end_n, 0u);
        // The end stays the end.
        auto [again_ec, again_n] = co_await client_->async_read_some(asio::buffer(rest), tuple);
        EXPECT_TRUE(again_ec);
    }());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TlsStreamEndTest,
    ::testing::Values(EndCase{"CloseNotify", EndCase::How::CloseNotify, asio::error::eof},
                      EndCase{"TcpEndWithoutCloseNotify", EndCase::How::TcpEnd, ssl::error::stream_truncated},
                      EndCase{"TcpEndInARecord", EndCase::How::CutInRecord, ssl::error::stream_truncated},
                      EndCase{"Reset", EndCase::How::Reset, asio::error::connection_reset},
                      EndCase{"CloseNotifyWithTheData", EndCase::How::CloseNotify, asio::error::eof, true},
                      EndCase{"TcpEndWithTheData", EndCase::How::TcpEnd, ssl::error::stream_truncated, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsStreamTest, ACancelledReadEndsAtOnceAndTheStreamGoesOn) {
    connect(false);
    run([this]() -> Task<> {
        co_await handshake();
        asio::cancellation_signal signal;
        Bytes got(100);
        auto cancel = [&]() -> Task<> {
            co_await sleep(50ms);
            signal.emit(asio::cancellation_type::terminal);
        };
        const auto started = std::chrono::steady_clock::now();
        Outcome read;
        co_await (store(client_->async_read_some(asio::buffer(got), asio::bind_cancellation_slot(signal.slot(), tuple)), read) &&
                  cancel());
        EXPECT_EQ(read.ec, asio::error::operation_aborted);
        EXPECT_LT(std::chrono::steady_clock::now() - started, tervane::testing::scaled(5s, 10s));
        const Bytes data = pattern(100, 6);
        auto [ec, n] = co_await asio::async_write(*server_, asio::buffer(data), tuple);
        EXPECT_FALSE(ec);
        auto [read_ec, read_n] = co_await asio::async_read(*client_, asio::buffer(got), tuple);
        EXPECT_FALSE(read_ec) << read_ec.message();
        EXPECT_TRUE(got == data);
    }());
}

TEST_F(TlsStreamTest, ACancelledWriteEndsAtOnceAndItsRecordsStillGoOut) {
    connect(false);
    run([this]() -> Task<> {
        co_await handshake();
        // The server reads nothing yet: the socket buffers (kept small) fill and the write waits.
        server_->next_layer().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
        client_->next_layer().set_option(asio::socket_base::send_buffer_size(64 * 1024));
        const Bytes big = pattern(8 * 1024 * 1024, 7);
        asio::cancellation_signal signal;
        auto cancel = [&]() -> Task<> {
            co_await sleep(200ms);
            signal.emit(asio::cancellation_type::terminal);
        };
        const auto started = std::chrono::steady_clock::now();
        Outcome write;
        co_await (store(asio::async_write(*client_, asio::buffer(big), asio::bind_cancellation_slot(signal.slot(), tuple)),
                        write) &&
                  cancel());
        const std::size_t accepted = write.n;
        EXPECT_EQ(write.ec, asio::error::operation_aborted);
        EXPECT_LT(accepted, big.size());
        EXPECT_LT(std::chrono::steady_clock::now() - started, tervane::testing::scaled(5s, 10s));
        EXPECT_GT(accepted, 0u);
        // What the cancelled write took goes out ahead of the next one, in whole records.
        const Bytes next = pattern(1000, 8);
        Bytes got(accepted + next.size());
        Outcome written, read;
        co_await (store(asio::async_write(*client_, asio::buffer(next), tuple), written) &&
                  store(asio::async_read(*server_, asio::buffer(got), tuple), read));
        EXPECT_FALSE(written.ec) << written.ec.message();
        EXPECT_FALSE(read.ec) << read.ec.message();
        EXPECT_TRUE(std::equal(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(accepted), got.begin()));
        EXPECT_TRUE(std::equal(next.begin(), next.end(), got.begin() + static_cast<std::ptrdiff_t>(accepted)));
    }());
}

TEST_F(TlsStreamTest, AKeyUpdateTheServerAsksForIsAnsweredWhileTheClientWrites) {
    connect(false);
    run([this]() -> Task<> {
        co_await handshake();
        EXPECT_EQ(SSL_key_update(server_->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
        co_await exchange(pattern(300 * 1024, 9), pattern(4 * 1024 * 1024, 10));
    }());
}

TEST_F(TlsStreamTest, AServerWithoutTheRightNameIsRefused) {
    const auto wrong = TrustedTestCertificates::certificates().wrongHost();
    server_context_.use_certificate_chain_file(wrong.certificateFile);
    server_context_.use_private_key_file(wrong.privateKeyFile, ssl::context::pem);
    connect(false);
    run([this]() -> Task<> {
        Outcome client, server;
        co_await (store(client_->async_handshake(ssl::stream_base::client, tuple), client) &&
                  store(server_->async_handshake(ssl::stream_base::server, tuple), server));
        EXPECT_TRUE(client.ec);
        EXPECT_EQ(SSL_get_verify_result(client_->native_handle()), X509_V_ERR_HOSTNAME_MISMATCH);
    }());
}

}  // namespace

// Each TLS 1.3 suite of the library and TLS 1.2 carry data both ways.
struct SessionCase {
    const char* name;
    const char* suite;
    int max_version;
};

void PrintTo(const SessionCase& c, std::ostream* out) { *out << c.name; }

class TlsStreamSessionTest : public TlsStreamTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(TlsStreamSessionTest, CarriesDataBothWays) {
    const auto& c = GetParam();
    SSL_CTX_set_min_proto_version(server_context_.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(server_context_.native_handle(), c.max_version);
    SSL_CTX_set_ciphersuites(server_context_.native_handle(), c.suite);
    connect(true);
    run([this]() -> Task<> {
        co_await handshake();
        co_await exchange(pattern(200 * 1024 + 1, 13), pattern(300 * 1024 + 3, 14));
    }());
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, TlsStreamSessionTest,
    ::testing::Values(SessionCase{"Aes128Gcm", "TLS_AES_128_GCM_SHA256", TLS1_3_VERSION},
                      SessionCase{"Aes256Gcm", "TLS_AES_256_GCM_SHA384", TLS1_3_VERSION},
                      SessionCase{"ChaCha20Poly1305", "TLS_CHACHA20_POLY1305_SHA256", TLS1_3_VERSION},
                      SessionCase{"Tls12", "TLS_AES_128_GCM_SHA256", TLS1_2_VERSION}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsStreamTest, ASpoiltRecordEndsTheSessionWithAnAlertThePeerReads) {
    connect(true);
    run([this]() -> Task<> {
        co_await handshake();
        // Past the tickets the server sends after the handshake: they are read first.
        co_await exchange(pattern(100, 15), pattern(100, 16));
        relay_.spoil_at = relay_.to_client + 5 + 100;
        const Bytes data = pattern(1000, 17);
        auto [ec, n] = co_await asio::async_write(*server_, asio::buffer(data), tuple);
        EXPECT_FALSE(ec);
        Bytes got(data.size());
        auto [read_ec, read_n] = co_await client_->async_read_some(asio::buffer(got), tuple);
        EXPECT_EQ(read_n, 0u);
        EXPECT_NE(read_ec.message().find("decryption failed or bad record mac"), std::string::npos)
            << read_ec.message();
        // The client's fatal alert reaches the server.
        Bytes back(10);
        auto [server_ec, server_n] = co_await server_->async_read_some(asio::buffer(back), tuple);
        EXPECT_NE(server_ec.message().find("alert bad record mac"), std::string::npos) << server_ec.message();
        // Nothing is written after it.
        auto [write_ec, write_n] = co_await asio::async_write(*client_, asio::buffer(data), tuple);
        EXPECT_TRUE(write_ec);
    }());
}

// The stream as the server, against Asio's stream as the client: it sends no tickets (its
// client never resumes), carries data both ways, answers the client's key update and shuts down.
TEST_F(TlsStreamTest, AsTheServerItCarriesDataAnswersAKeyUpdateAndSendsNoTickets) {
    ssl::context server_side{ssl::context::tls_server};
    const auto identity = TrustedTestCertificates::certificates().server();
    server_side.use_certificate_chain_file(identity.certificateFile);
    server_side.use_private_key_file(identity.privateKeyFile, ssl::context::pem);
    auto [client_socket, server_socket] = connectedPair(io_);
    TlsStream server(std::move(server_socket), server_side.native_handle());
    ssl::stream<tcp::socket> client(std::move(client_socket), client_context_);
    SSL_set_tlsext_host_name(client.native_handle(), "localhost");
    SSL_set1_host(client.native_handle(), "localhost");
    run([&]() -> Task<> {
        Outcome client_done, server_done;
        co_await (store(client.async_handshake(ssl::stream_base::client, tuple), client_done) &&
                  store(server.async_handshake(ssl::stream_base::server, tuple), server_done));
        EXPECT_FALSE(client_done.ec) << client_done.ec.message();
        EXPECT_FALSE(server_done.ec) << server_done.ec.message();
        for (int round = 0; round < 2; ++round) {
            if (round == 1) {
                EXPECT_EQ(SSL_key_update(client.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
            }
            const Bytes down = pattern(150 * 1024, static_cast<std::uint8_t>(20 + round));
            const Bytes up = pattern(250 * 1024, static_cast<std::uint8_t>(30 + round));
            Bytes got_down(down.size());
            Bytes got_up(up.size());
            Outcome write_down, read_down, write_up, read_up;
            co_await (store(asio::async_write(server, asio::buffer(down), tuple), write_down) &&
                      store(asio::async_read(client, asio::buffer(got_down), tuple), read_down) &&
                      store(asio::async_write(client, asio::buffer(up), tuple), write_up) &&
                      store(asio::async_read(server, asio::buffer(got_up), tuple), read_up));
            EXPECT_FALSE(write_down.ec || read_down.ec || write_up.ec || read_up.ec)
                << write_down.ec.message() << read_down.ec.message() << write_up.ec.message() << read_up.ec.message();
            EXPECT_TRUE(got_down == down);
            EXPECT_TRUE(got_up == up);
        }
        // The client has read past where tickets would have come: it holds nothing to resume with.
        EXPECT_EQ(SSL_SESSION_is_resumable(SSL_get0_session(client.native_handle())), 0);
        // Our close_notify and the client's: both shut down cleanly.
        Outcome server_shut, client_shut;
        co_await (store(server.async_shutdown(tuple), server_shut) && store(client.async_shutdown(tuple), client_shut));
        EXPECT_FALSE(server_shut.ec) << server_shut.ec.message();
        EXPECT_FALSE(client_shut.ec) << client_shut.ec.message();
    }());
}
