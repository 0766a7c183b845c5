#pragma once

// A loopback stand-in for the QoS test server: the QoS control connection
// (plain or TLS) with its opening exchange and its tagged requests, and the
// far end of each QoS test that needs the server:
//   TCPTEST OUT <port>          listen on <port>, take one line, echo it
//   NTPTEST <port>              the same for the non-transparent proxy test
//   UDPTEST OUT <port> <n>      echo datagrams on UDP <port> from that port
//   GET UDPRESULT OUT <port>    "RCV <received> <echoed>"
//   SIPTEST <port>              play one call on TCP <port>: TRYING, RINGING, OK to the BYE
//   VOIPTEST <port> ...         "OK <call>", then an RTP stream back from UDP <port>
//   GET VOIPRESULT <call>       "VOIPRESULT" and the figures of the stream received
// Tests and the `qos-peer` program start it; knobs make it misbehave in the
// ways a test needs (refused token, refused or unanswered requests, a
// meddling proxy, a connection closed mid-line, a stalled server, lost,
// doubled, reordered or late datagrams, odd SIP answers).
//
// Every test socket is opened on the address the control connection came in
// on (loopback), when the request arrives and before it is answered, and is
// closed when its test is done, when `Options::testLifetime` has passed, or
// when its control connection ends.
//
// Threads: one I/O thread of its own serves everything; every public member
// may be called from any thread. Knobs are read when they are needed, so a
// change applies to what happens after it. stop() (also run by the
// destructor) ends every connection and joins the thread at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "peers/QosPeerProtocol.h"
#include "peers/TestCertificates.h"

namespace tervane::testing {

class QosPeer {
public:
    // Where a line fault strikes.
    enum class Stage {
        Greeting,       // the first greeting line
        TokenAnswer,    // "OK" (or "ERR") to the token line
        AcceptLine,     // the line after an accepted token
        TimeoutAnswer,  // the answer to "REQUEST CONN TIMEOUT"
        Answer,         // the answers to tagged requests
        Echo,           // the echo of the TCP port and non-transparent proxy tests
    };
    enum class LineFault {
        None,
        CloseMidLine,  // the first half of the line, no line end, then the connection closed
        Close,         // nothing of the line; the connection closed in its place
        Stall,         // nothing more is written on that connection; it stays open and is still read
    };

    struct Knobs {
        bool refuseToken = false;                  // "ERR" to any token line
        std::optional<std::string> expectedToken;  // the one token line accepted; unset: any well-formed one
        std::vector<qos_peer::RequestSelector> neverAnswer;
        std::vector<qos_peer::RequestSelector> refuse;  // answered "ERR", nothing opened
        std::set<qos_peer::CommandKind> refuseCommands;  // every request of these kinds answered "ERR"
        // Answers held back this long (the first matching selector counts).
        std::vector<std::pair<qos_peer::RequestSelector, std::chrono::milliseconds>> answerDelays;
        qos_peer::EchoAlteration echoAlteration;
        std::map<Stage, LineFault> lineFaults;
        qos_peer::DatagramImpairment udpEcho;    // the echoes of the UDP port test
        qos_peer::DatagramImpairment rtpStream;  // the server's RTP stream of a VoIP call
        qos_peer::IndexSet rtpIgnore;            // received RTP packets (by arrival, 0 = first) left out of the figures
        qos_peer::SipBehaviour sip;
    };

    struct Options {
        // Loopback only: "127.0.0.1" (or another 127.x address) or "::1".
        std::string listenAddress = "127.0.0.1";
        std::uint16_t port = 0;  // 0: the system picks one; see port()
        // Set: the control connection speaks TLS with these files.
        std::optional<TlsIdentity> tls;
        // From accepting a connection to the token line (TLS handshake included).
        std::chrono::milliseconds openingTimeout{10000};
        // Idle limit of a control connection until the client asks for its own.
        std::chrono::milliseconds defaultConnTimeout{600000};
        // Longest life of one test's socket (a VoIP call: this plus its length).
        std::chrono::milliseconds testLifetime{30000};
        // Held-back (reordered) datagrams go out at the latest after this, when no next one comes.
        std::chrono::milliseconds reorderHold{200};
        Knobs knobs;
    };

    enum class EventKind {
        Connected,    // a control connection was accepted; line: the client's address;
                      // detail (TLS): "server name: NAME" or "no server name"
        Token,        // line: the token line; answer: "OK" or "ERR"
        ConnTimeout,  // line: the request; answer: "OK" or "ERR"
        Request,      // a tagged request was read; line: as read; id
        Answer,       // an answer was written; id; answer: the line written
        Echo,         // a TCP or NTP test connection: line received, answer sent back (empty: none); port
        UdpResult,    // a UDP port test's result was asked; port; detail "received=N echoed=M"
        Sip,          // one SIP message read; port; line: its first line; answer: the first lines sent, joined by "|"
        VoipResult,   // a VoIP call's figures were asked; port; id: the call number; answer: the figures
        Closed,       // a control connection ended; detail: why
        Error,        // something the peer refused; detail: what
    };

    struct Event {
        EventKind kind = EventKind::Error;
        std::chrono::milliseconds time{0};  // since the peer started
        std::uint64_t connection = 0;       // the control connection (1, 2, ...)
        std::string id;
        std::uint16_t port = 0;
        std::string line;
        std::string answer;
        std::string detail;
    };

    // What a UDP port test's socket saw; kept after the socket closed.
    struct UdpTestRecord {
        std::uint64_t connection = 0;
        std::uint16_t port = 0;
        std::uint64_t announced = 0;  // the count of "UDPTEST OUT <port> <count>"
        std::uint64_t received = 0;
        std::uint64_t echoed = 0;     // datagrams sent back, copies included
    };

    struct VoipCallRecord {
        std::uint64_t connection = 0;
        std::uint64_t callNumber = 0;
        qos_peer::VoipParameters parameters;
        std::uint64_t received = 0;   // RTP packets that came in (ignored ones included)
        std::uint64_t malformed = 0;  // datagrams that were no RTP packet
        std::uint64_t planned = 0;    // packets of the server's stream
        std::uint64_t sent = 0;       // datagrams of the stream sent, copies included
        std::uint32_t serverSsrc = 0;
        std::optional<qos_peer::RtpFigures> reported;  // the last figures answered
        // The headers of the caller's RTP packets in order of arrival (ignored
        // ones included), the first maxRecordedHeaders of them.
        std::vector<qos_peer::RtpHeader> receivedHeaders;
        // The packets of the server's stream in the order they left (copies included), each with
        // the steady clock's time of its sending, the first maxRecordedHeaders of them.
        struct SentPacket {
            qos_peer::RtpHeader header;
            std::int64_t sentNs = 0;
        };
        std::vector<SentPacket> sentPackets;
        static constexpr std::size_t maxRecordedHeaders = 4096;
    };

    explicit QosPeer(Options options);
    QosPeer();
    ~QosPeer();
    QosPeer(const QosPeer&) = delete;
    QosPeer& operator=(const QosPeer&) = delete;

    void stop();

    std::uint16_t port() const;
    const std::string& listenAddress() const;
    bool tls() const;

    Knobs knobs() const;
    void setKnobs(Knobs knobs);
    // Changes the knobs in place under the peer's lock.
    void updateKnobs(const std::function<void(Knobs&)>& change);

    std::vector<Event> events() const;
    std::vector<Event> events(EventKind kind) const;
    // True once at least `count` events of `kind` are recorded; false after `timeout`, which is
    // room for a loaded machine and grows with the tests' time factor (support/TimeFactor.h).
    bool waitForEvents(EventKind kind, std::size_t count, std::chrono::milliseconds timeout) const;
    void clearEvents();

    std::vector<UdpTestRecord> udpTests() const;
    std::vector<VoipCallRecord> voipCalls() const;

    // Called on the peer's thread after each event is recorded.
    void setObserver(std::function<void(const Event&)> observer);

    static std::string eventKindName(EventKind kind);
    static std::string stageName(Stage stage);
    static std::optional<Stage> stageFromName(std::string_view name);
    // One JSON object on one line: the record form of `qos-peer --record`.
    static std::string eventJson(const Event& event);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tervane::testing
