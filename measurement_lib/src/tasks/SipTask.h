#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tervane::measurement_library {

// The protocol word of every first line.
inline const std::string SIP_PROTOCOL_LINE = "SIP/2.0";

// Bounds the first line of an answer that parseResponseMessage() looks at
// (without its "\n"): the answers of the QoS server's SIP peer are a few dozen
// bytes, and a longer line is no answer of it.
inline constexpr std::size_t SIP_MAX_LINE_LENGTH = 1024;

enum class SipRequestType { INVITE = 0, ACK = 1, BYE = 2 };

enum class SipResponseType { TRYING = 0, RINGING = 1, OK = 2, UNKNOWN = 3 };

// A message of the line-based SIP dialect of the QoS server: a first line,
// one "name: value" line per header, a Content-Length line and an empty line,
// each line ended by "\n" alone. Held by value; never deleted through this
// base (its destructor is protected).
class SipMessage {
public:
    // Ordered by the byte values of the names, which fixes the header order on the wire.
    std::map<std::string, std::string> headers;
    std::vector<char> body;

    virtual std::string getType() const = 0;
    virtual std::string getCode() const = 0;
    virtual std::string getFirstLine() = 0;

    // The message in its wire form.
    std::string getDataAsString();

    // The value of the "TO" header; a message without one gets an empty one.
    std::string getTo();

protected:
    SipMessage() = default;
    SipMessage(const SipMessage&) = default;
    SipMessage& operator=(const SipMessage&) = default;
    ~SipMessage() = default;
};

class SipRequestMessage : public SipMessage {
public:
    explicit SipRequestMessage(SipRequestType type) : type(type) {}

    SipRequestType type;

    // "INVITE", "ACK", "BYE"; "UNKNOWN" for any other value.
    std::string getType() const override;
    // A request has no status code: " ".
    std::string getCode() const override;
    // "<type> <to> SIP/2.0"
    std::string getFirstLine() override;
};

class SipResponseMessage : public SipMessage {
public:
    // The response the word names ("TRYING", "RINGING", "OK", compared
    // exactly); UNKNOWN for any other word.
    explicit SipResponseMessage(const std::string& word);

    SipResponseType type;

    // "TRYING", "RINGING", "OK"; "UNKNOWN" for UNKNOWN and any other value.
    std::string getType() const override;
    // "100", "180", "200"; "0" for UNKNOWN and any other value.
    std::string getCode() const override;
    // "SIP/2.0 <code> <type>"
    std::string getFirstLine() override;
};

// Builds the two requests of a call and reads the answers. No state.
class SipTaskHelper {
public:
    // An INVITE with "FROM" `from`, "TO" `to` and "VIA" `via`, or `from` when
    // `via` is empty.
    static SipRequestMessage generateInviteMessage(std::string from, std::string to, std::string via);
    // The BYE of the same call.
    static SipRequestMessage generateByeMessage(std::string from, std::string to, std::string via);

    // The response named by the third blank-separated word of the first line
    // of `text`; nothing for an empty text, a first line of fewer than three
    // words, or one longer than SIP_MAX_LINE_LENGTH. Nothing after the first
    // line is read.
    static std::optional<SipResponseMessage> parseResponseMessage(std::string text);

    // Appends to `pieces` the parts of `text` between the occurrences of
    // `delimiter`, and the rest after the last one even when it is empty.
    // `pieces` is not cleared. An empty `delimiter` appends `text` whole.
    static void split(std::string text, std::vector<std::string>& pieces, std::string delimiter);
};

// ---------------------------------------------------------------------------
// The SIP test task ("SIP") that plays a call with these messages belongs here.

}  // namespace tervane::measurement_library
