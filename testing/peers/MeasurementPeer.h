#pragma once

// MeasurementPeer: the loopback measurement server of the speed-test tests. A real server on
// real sockets: one TCP port (plain TCP, TLS, WebSocket or WebSocket over TLS) and one UDP
// port, loopback only, serving the server side of every exchange of the speed-test protocol,
// with knobs that make it misbehave in the ways the client must survive. See README.md.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "peers/TestCertificates.h"

namespace tervane::testing {

class MeasurementPeer {
public:
    enum class Transport { Tcp, Tls, Ws, Wss };

    // The client's requests, as knobs name them.
    // RttUdp: the UDP round-trip requests (rules for them have onData false).
    enum class Request { Init, DownlinkPretest, DownlinkTest, UplinkPretest, UplinkTest, RttTcp, Quit, RttUdp };

    // What a knob puts in place of an answer (or of the first data chunk that follows it).
    enum class Fault {
        None,
        CloseInLength,    // one byte of the length prefix (WebSocket: of a frame header), then close
        CloseInMessage,   // the length and half the message (WebSocket: half a frame), then close
        CloseInChunk,     // half a chunk's payload, then close
        CloseBeforeFlag,  // a chunk's payload without its flag byte, then close
        EmptyMessage,     // an empty protocol message (length 0 / an empty binary message)
        LongChunk,        // WebSocket: a chunk message one byte too long
        ShortChunk,       // WebSocket: a chunk message one byte too short
        EmptyChunk,       // WebSocket: an empty binary message as a chunk
        WsClose,          // WebSocket: a close frame; TCP and TLS: a graceful close
        WsPing,           // WebSocket: a ping frame
        WsText,           // WebSocket: a text frame holding the message
        WrongMessage,     // a QuitRequest in place of the answer
        ErrorAnswer,      // GenericResponse ERROR with the rule's description
        Stall,            // stop reading and writing; the connection stays open
        // Forged figures (the answer or data goes out, with something false in it):
        Duplicate,       // rtt-udp: every answer sent twice
        AnswerAhead,     // rtt-udp: the answer names the next identifier, not yet sent;
                         // rtt-tcp (data): after the first pong one more, for the next ping, at once
        AlteredPayload,  // rtt-tcp (data): every pong with its last payload byte changed
        Overclaim,       // uplink-test (data): every notification claims 2^64 - 1 bytes
        Backwards,       // uplink-test (data): the completed notification has half the bytes
        PortOverflow,    // init: connection_info ports of 70000 and more, which do not fit 16 bits
        // WebSocket frames a client must refuse, each followed by a stall (the TCP connection
        // stays open, nothing more is read or written):
        WsCloseOpen,      // a close frame
        WsMasked,         // a masked binary frame (a server never masks)
        WsReservedBits,   // a binary frame with a reserved bit set
        WsHugeLength,     // a binary frame header announcing 2^63 bytes
        WsBadUtf8,        // a text frame that is not UTF-8
    };

    struct FaultRule {
        Request request = Request::Init;
        // false: in place of the answer; true: in place of the first chunk (or pong) after an
        // OK answer, or, for the uplink, in place of reading the client's data.
        bool onData = false;
        Fault fault = Fault::None;
        std::string description = "refused by the test server";
        // How many requests the rule hits (over all connections) before it stops applying;
        // empty: every one. One hit kills one connection of a run, the others go on.
        std::optional<std::uint32_t> times = std::nullopt;
    };

    // Behaviour a test can change while the peer runs; it applies to the next request.
    struct Knobs {
        std::vector<FaultRule> faults;
        bool refuseToken = false;
        // Downlink pacing in bits per second; empty: as fast as the connection takes it.
        std::optional<double> downlinkRateBps;
        // The downlink test sends this much longer than the seconds asked for before its last chunk.
        std::chrono::milliseconds downlinkOvertime{0};
        // The uplink test's notifications never say completed; they go on until the client's
        // next request.
        bool uplinkNeverCompletes = false;
        // The uplink test reads the data but sends no notification at all, not even the
        // completed one.
        bool uplinkNoNotifications = false;
        // Announced (and used for the connection's chunks) in place of Options::chunkSize by
        // the initialisations from now on; a run's later connection then gets another chunk
        // size than its first.
        std::optional<std::uint32_t> chunkSize;
        // UDP: identifiers left unanswered, all of them, and identifiers whose answer is held
        // back until the next answer has gone out (so the two arrive swapped).
        std::set<std::uint32_t> udpDrop;
        bool udpDropAll = false;
        std::set<std::uint32_t> udpDelay;
        // Every UDP answer leaves this long after its request arrived (by the request's kernel
        // receive stamp), while the port goes on reading: a server that answers late.
        std::chrono::milliseconds udpAnswerDelay{0};
    };

    struct Options {
        std::string listenAddress = "127.0.0.1";  // or "::1"
        std::uint16_t port = 0;                    // 0: the system picks
        std::uint16_t udpPort = 0;
        Transport transport = Transport::Tcp;
        std::optional<TlsIdentity> tls;             // needed for Tls and Wss
        std::uint32_t chunkSize = 64 * 1024;        // announced, flag byte included
        std::uint32_t maxRttPayload = 1024;         // announced; a larger RttTcpRequest gets ERROR
        std::optional<std::string> secret;          // token check; without it every token is taken
        std::chrono::seconds tokenMaxAge{300};      // freshness window of the token's time
        std::size_t threads = 4;
        Knobs knobs;
    };

    explicit MeasurementPeer(Options options);
    ~MeasurementPeer();
    MeasurementPeer(const MeasurementPeer&) = delete;
    MeasurementPeer& operator=(const MeasurementPeer&) = delete;

    // Closes both ports, ends every connection and joins the threads; idempotent.
    void stop();

    std::uint16_t port() const;
    std::uint16_t udpPort() const;
    const std::string& listenAddress() const;
    Transport transport() const;
    // "ws://127.0.0.1:PORT" as the client builds it.
    std::string wsUrl() const;

    void setKnobs(Knobs knobs);

    // One JSON object per event, in order (see README.md); every line also goes to the
    // observer, if one is set.
    std::vector<nlohmann::json> records() const;
    void clearRecords();
    // True once `predicate` holds for some record; false after `bound`, which is room for a loaded
    // machine and grows with the tests' time factor (support/TimeFactor.h).
    bool waitForRecord(const std::function<bool(const nlohmann::json&)>& predicate,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) const;
    void setObserver(std::function<void(const nlohmann::json&)> observer);

    static std::string transportName(Transport transport);
    static std::optional<Transport> transportFromName(const std::string& name);
    static std::string requestName(Request request);
    static std::optional<Request> requestFromName(const std::string& name);
    static std::string faultName(Fault fault);
    static std::optional<Fault> faultFromName(const std::string& name);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// GoogleTest prints a test parameter of these kinds by its name.
inline void PrintTo(MeasurementPeer::Transport transport, std::ostream* out) {
    *out << MeasurementPeer::transportName(transport);
}
inline void PrintTo(MeasurementPeer::Request request, std::ostream* out) { *out << MeasurementPeer::requestName(request); }
inline void PrintTo(MeasurementPeer::Fault fault, std::ostream* out) { *out << MeasurementPeer::faultName(fault); }

}  // namespace tervane::testing
