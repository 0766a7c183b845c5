#pragma once

// The QoS test server's side of the QoS control protocol and of its test
// traffic, without any I/O: splitting a request from its id, reading the
// commands, the token line, the SIP messages the server takes and gives, the
// RTP packets it sends and receives and the figures it reports of a received
// stream, and the impairments a test can ask of it. `QosPeer` moves the bytes.
//
// This is written apart from the measurement library's client units on
// purpose, so that each side checks the other.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervane::testing::qos_peer {

// Longest line the server takes on any of its connections (control, echo,
// SIP); a longer one ends that connection before anything parses it.
constexpr std::size_t maxLineLength = 8192;
// Header lines of one SIP message the server reads before it gives up on it.
constexpr std::size_t maxSipHeadLines = 64;
// Body bytes of one SIP request the server reads and discards.
constexpr std::size_t maxSipBodyBytes = 65536;
// Largest datagram the server takes in (UDP test and VoIP call).
constexpr std::size_t maxDatagramBytes = 65536;
// Payload bytes of one RTP packet the server sends: the client's receive
// buffer holds 1024 bytes, the RTP header takes 12.
constexpr std::size_t maxRtpPayloadBytes = 1012;
// Indexes one range of an index list may span ("0-999999").
constexpr std::uint64_t maxIndexRange = 1000000;

// ---- Lines of the control connection ----------------------------------------

// The opening lines the server sends; the client ignores their content.
constexpr std::string_view greetingLine1 = "QOS-PEER loopback QoS test server";
constexpr std::string_view greetingLine2 = "ACCEPT TOKEN";
// The line after an accepted token.
constexpr std::string_view acceptLine = "ACCEPT REQUESTS";
constexpr std::string_view okText = "OK";
constexpr std::string_view errorText = "ERR";
constexpr std::string_view connTimeoutPrefix = "REQUEST CONN TIMEOUT ";
constexpr std::string_view quitLine = "QUIT";

// A request as the client tags it: the command, blanks, "+ID" and the id
// (digits, possibly none) at the very end of the line.
struct TaggedRequest {
    std::string command;
    std::string id;
};

// The line without a "\r" at its end.
std::string_view withoutCr(std::string_view line);

// Splits at the last run of blanks or tabs that is followed by "+ID" and
// nothing but digits up to the end of the line. A "\r" at the end is dropped
// first. No tag: nothing.
std::optional<TaggedRequest> splitRequestId(std::string_view line);

// "<text> +ID<id>": the answer form the client matches its requests by.
std::string taggedAnswer(std::string_view text, std::string_view id);

// "TOKEN " + a 36-character identifier (8-4-4-4-12 hexadecimal digits) + "_"
// + a 10-digit Unix time + "_" + 33 characters without blanks.
bool tokenLineWellFormed(std::string_view line);

// A well-formed token line for `agentUuid`, for tests that drive the server
// without the measurement library.
std::string makeTokenLine(std::string_view agentUuid, std::uint64_t unixTime = 1700000000);

// The milliseconds of "REQUEST CONN TIMEOUT <ms>" (decimal, at most 9 digits).
std::optional<std::chrono::milliseconds> parseConnTimeout(std::string_view line);

// ---- Commands ----------------------------------------------------------------

enum class CommandKind {
    TcpTestOut,   // "TCPTEST OUT <port>"
    NtpTest,      // "NTPTEST <port>"
    UdpTestOut,   // "UDPTEST OUT <port> <count>"
    UdpResultOut, // "GET UDPRESULT OUT <port>"
    SipTest,      // "SIPTEST <port>"
    VoipTest,     // "VOIPTEST <port> <f2> <rate> <bps> <delay ms> <duration ms> <f7> <payload> <buffer ns>"
    VoipResult,   // "GET VOIPRESULT <call number>"
    Unknown,
};

// "TCPTEST", "NTPTEST", "UDPTEST", "UDPRESULT", "SIPTEST", "VOIPTEST", "VOIPRESULT", "UNKNOWN".
std::string commandKindName(CommandKind kind);
std::optional<CommandKind> commandKindFromName(std::string_view name);

struct VoipParameters {
    std::uint16_t port = 0;
    std::string field2;  // taken, not used (the client sends 0)
    std::uint32_t sampleRate = 0;
    std::uint32_t bitsPerSample = 0;
    double delayMs = 0;         // spacing of the packets
    double callDurationMs = 0;  // length of the call
    std::string field7;  // taken, not used (the client sends 0)
    int payloadType = 0;
    std::uint64_t bufferNs = 0;
};

struct Command {
    CommandKind kind = CommandKind::Unknown;
    std::uint16_t port = 0;         // every kind but VoipResult
    std::uint64_t count = 0;        // UdpTestOut
    std::uint64_t callNumber = 0;   // VoipResult
    VoipParameters voip;            // VoipTest
    std::string problem;            // why a known command was refused; empty when it parsed
};

// Reads a command (without its tag). Single blanks between the words; ports
// 1 to 65535; numbers in decimal. A known command with bad arguments comes
// back with its kind and a `problem`; anything else is Unknown.
Command parseCommand(std::string_view command);

// ---- Impairments ---------------------------------------------------------------

using IndexSet = std::set<std::uint64_t>;

// "3", "1,4", "2-5", "0-2,7". Ranges may span at most maxIndexRange indexes.
std::optional<IndexSet> parseIndexList(std::string_view text);
std::string indexListText(const IndexSet& indexes);

// Which requests a rule applies to: one id, and either every request with
// that id or only the listed ordinals of it (1 = the first request with the id).
struct RequestSelector {
    std::string id;
    std::set<std::uint64_t> ordinals;  // empty: every request with the id

    bool matches(std::string_view requestId, std::uint64_t ordinal) const;
    friend bool operator==(const RequestSelector&, const RequestSelector&) = default;
};

// "42" or "42#2" or "42#1,3".
std::optional<RequestSelector> parseRequestSelector(std::string_view text);
std::string requestSelectorText(const RequestSelector& selector);

// What the server does to the datagrams it sends, by the index of each
// datagram (0 = the first it would send).
struct DatagramImpairment {
    IndexSet drop;       // never sent
    IndexSet duplicate;  // sent twice, back to back
    IndexSet reorder;    // held back and sent after the next one
    std::chrono::milliseconds delay{0};  // every datagram leaves this much later
    IndexSet late;                       // these leave `lateBy` later still
    std::chrono::milliseconds lateBy{0};

    bool empty() const {
        return drop.empty() && duplicate.empty() && reorder.empty() && delay.count() == 0 &&
               (late.empty() || lateBy.count() == 0);
    }
    // How much later than planned datagram `index` leaves.
    std::chrono::milliseconds delayOf(std::uint64_t index) const {
        return late.count(index) != 0 ? delay + lateBy : delay;
    }
    friend bool operator==(const DatagramImpairment&, const DatagramImpairment&) = default;
};

struct DatagramPlan {
    unsigned copies = 1;    // 0 when dropped
    bool holdBack = false;  // send after the next datagram (or when the hold ends)
};

// A dropped datagram is neither duplicated nor held back.
DatagramPlan planDatagram(const DatagramImpairment& impairment, std::uint64_t index);

// How the server changes the line it echoes (a meddling proxy).
struct EchoAlteration {
    enum class Kind { None, Upper, Lower, AppendCr, Replace };
    Kind kind = Kind::None;
    std::string text;  // Replace: the line sent back in place of the one received

    friend bool operator==(const EchoAlteration&, const EchoAlteration&) = default;
};

// "none", "upper", "lower", "cr", "replace=TEXT".
std::optional<EchoAlteration> parseEchoAlteration(std::string_view text);
std::string echoAlterationText(const EchoAlteration& alteration);
std::string alterEcho(const EchoAlteration& alteration, const std::string& line);

// ---- SIP -------------------------------------------------------------------------

struct SipRequest {
    std::string method;    // "INVITE", "BYE", ...
    std::string target;    // the second word of the first line
    std::string protocol;  // "SIP/2.0"
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::size_t contentLength = 0;
};

// Reads a request head: the first line ("METHOD target SIP/2.0") and its
// header lines ("Name: value"), without the empty line that ends them. A "\r"
// ending a line is dropped. A Content-Length that is not decimal, or larger
// than maxSipBodyBytes, refuses the request.
std::optional<SipRequest> parseSipRequestHead(const std::vector<std::string>& lines);

// A response in the client's block form: the status line, the headers of the
// request except Content-Length in their order, "Content-Length: 0", an empty
// line; every line ended by "\n".
std::string sipResponse(std::string_view statusLine, const SipRequest& request);

constexpr std::string_view sipTrying = "SIP/2.0 100 TRYING";
constexpr std::string_view sipRinging = "SIP/2.0 180 RINGING";
constexpr std::string_view sipOk = "SIP/2.0 200 OK";
constexpr std::string_view sipBusy = "SIP/2.0 486 BUSY";
constexpr std::string_view sipBadRequest = "SIP/2.0 400 BAD REQUEST";
// The bad answers a test can ask for in place of TRYING.
constexpr std::string_view sipTryingWrongCase = "SIP/2.0 100 Trying";
constexpr std::string_view sipTryingShort = "SIP/2.0 100";

// How the server plays the calls a test names.
struct SipBehaviour {
    enum class Ringing { Normal, Late, Missing };
    enum class Refusal { None, Invite, Bye };
    enum class BadAnswer { None, WrongCase, Short, RingingFirst };

    Ringing ringing = Ringing::Normal;
    std::chrono::milliseconds ringingDelay{0};  // Late: the pause between TRYING and RINGING
    Refusal refusal = Refusal::None;  // Invite: 486 in place of RINGING; Bye: 486 in place of OK
    BadAnswer badAnswer = BadAnswer::None;
    std::set<std::uint64_t> calls;  // ordinals of the calls (1 = the first) these apply to; empty: all

    bool appliesTo(std::uint64_t callOrdinal) const { return calls.empty() || calls.count(callOrdinal) != 0; }
    friend bool operator==(const SipBehaviour&, const SipBehaviour&) = default;
};

// ---- RTP -------------------------------------------------------------------------

struct RtpHeader {
    bool marker = false;
    int payloadType = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
};

// Version 2, no padding, no extension, no CSRC, then `payloadBytes` zero bytes.
std::vector<std::uint8_t> buildRtpPacket(const RtpHeader& header, std::size_t payloadBytes);

// Version 2 only; the CSRC list, the header extension and the padding must fit
// in the datagram.
std::optional<RtpHeader> parseRtpPacket(const std::uint8_t* data, std::size_t size);

// The timestamp step of one packet: rate × delay / 1000, rounded to the
// nearest integer (8000 Hz and 30 ms give 240).
std::uint32_t rtpTimestampStep(std::uint32_t sampleRate, double delayMs);
// Packets of a call: duration ÷ delay, cut toward zero; 0 for a delay of 0 or less.
std::uint64_t voipPacketCount(double callDurationMs, double delayMs);
// Payload bytes of one packet: the samples of one spacing × bits ÷ 8, at most maxRtpPayloadBytes.
std::size_t rtpPayloadBytes(std::uint32_t sampleRate, std::uint32_t bitsPerSample, double delayMs);

struct RtpArrival {
    RtpHeader header;
    std::int64_t arrivalNs = 0;  // monotonic clock when the datagram came in
};

// The figures the server reports of the stream it received, in the order of
// the "VOIPRESULT" answer.
struct RtpFigures {
    std::int64_t maxJitter = 0;
    std::int64_t meanJitter = 0;
    std::int64_t maxDelta = 0;
    std::int64_t skew = 0;
    std::int32_t numPackets = 0;
    std::int32_t sequenceErrors = 0;
    std::int32_t shortSequence = 0;
    std::int32_t longSequence = 0;
    std::int32_t intervalsOverBuffer = 0;
    std::int64_t meanExcessOverBuffer = 0;
};

// Figures of a received stream, `arrivals` in the order they came in:
// - the packets in order of their sequence numbers, unwrapped across 65535 -> 0
//   (a later copy of a number replaces an earlier one); for each neighbour pair
//   A = arrival interval, E = timestamp interval (modular) ÷ rate in ns, D = A − E;
//   maxDelta = max |D|, skew = Σ (E − A), J += (|D| − J) / 16 from J = 0,
//   maxJitter = max ⌊J⌋, meanJitter = Σ ⌊J⌋ ÷ packets (the first packet's 0
//   included), intervals A longer than `bufferNs` and their mean excess;
// - in arrival order, expecting `firstSequence` first (compared modulo 65536):
//   the expected packet lengthens the run; a packet ahead of it (a gap) is a
//   sequence error, ends the run and starts a new run of one, and the
//   expectation resynchronises to the packet after it; a packet behind it
//   (late, or a copy) is a sequence error and changes nothing else; the
//   longest run, and the shortest run of at least two (else the longest).
// A rate of 0 takes every timestamp interval as 0 ns.
RtpFigures computeRtpFigures(const std::vector<RtpArrival>& arrivals, std::uint32_t clockRate, std::uint64_t bufferNs,
                             std::uint16_t firstSequence);

// "VOIPRESULT" and the ten figures, each after one blank.
std::string voipResultText(const RtpFigures& figures);

// "RCV <received> <echoed>".
std::string udpResultText(std::uint64_t received, std::uint64_t echoed);

}  // namespace tervane::testing::qos_peer
