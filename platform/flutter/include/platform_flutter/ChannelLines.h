#pragma once

// The JSON lines through which the host serves its channels to the user
// interface (README.md of this folder is the reference of the format).
// Pure functions: no I/O, no state; safe from any thread.
//
// In (one JSON object per line):
//   {"type":"call","channel":C,"method":M,"arguments":A,"id":I}
//   {"type":"listen","channel":C,"arguments":A,"id":I}    arguments, id optional
//   {"type":"cancel","channel":C,"arguments":A,"id":I}    arguments, id optional
//   {"type":"close"}
// Out:
//   {"type":"reply","channel":C,"id":I,"result":R}
//   {"type":"error","channel":C,"id":I,"code":K,"message":S,"details":D}
//   {"type":"not-implemented","channel":C,"id":I}
//   {"type":"event","channel":C,"value":V}
//   {"type":"event-error","channel":C,"code":K,"message":S,"details":D}
//   {"type":"end-of-stream","channel":C}

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform_foundation/String.h"
#include "platform_foundation/Value.h"

namespace tervane::platform::flutter {

using foundation::String;
using foundation::Value;

// Longest line the host reads, newline excluded.
inline constexpr std::size_t kDefaultMaxLineBytes = 1024 * 1024;

// Codes of the error lines that the transport itself sends.
inline constexpr std::string_view kInvalidLineCode = "invalid_line";
inline constexpr std::string_view kLineTooLongCode = "line_too_long";
inline constexpr std::string_view kBusyCode = "busy";

struct InLine {
    enum class Type { Call, Listen, Cancel, Close };
    Type type = Type::Call;
    std::string channel;
    // The method name; "listen" and "cancel" for those lines.
    std::string method;
    Value arguments;
    // An integer or a string, echoed in the answer; null when not given.
    Value id;
};

// Why a line was refused, with what could be read of it for the error line.
struct LineRefusal {
    std::string message;
    Value id;
    std::optional<std::string> channel;
};

std::variant<InLine, LineRefusal> parseInLine(std::string_view line);
// The line's text without the newline; nothing when the arguments have no
// JSON form (`error` says why).
std::optional<std::string> formatInLine(const InLine& line, std::string* error = nullptr);

struct OutLine {
    enum class Type { Reply, Error, NotImplemented, Event, EventError, EndOfStream };
    Type type = Type::Reply;
    // Absent only on the error line of a refused line whose channel is unknown.
    std::optional<std::string> channel;
    Value id;
    // The reply's result or the event's value.
    Value value;
    std::string code;
    String message;
    Value details;

    static OutLine reply(std::string channel, Value id, Value result);
    static OutLine error(std::optional<std::string> channel, Value id, std::string code, String message,
                         Value details = {});
    static OutLine notImplemented(std::string channel, Value id);
    static OutLine event(std::string channel, Value value);
    static OutLine eventError(std::string channel, std::string code, String message, Value details = {});
    static OutLine endOfStream(std::string channel);

    friend bool operator==(const OutLine&, const OutLine&) = default;
};

std::string_view typeName(OutLine::Type type);

// The line's text without the newline. Never fails: a line whose values have
// no JSON form is written as an "encoding_error" error line of the same
// channel and id.
std::string formatOutLine(const OutLine& line);
std::optional<OutLine> parseOutLine(std::string_view line, std::string* error = nullptr);

}  // namespace tervane::platform::flutter
