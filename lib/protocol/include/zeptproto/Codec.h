#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/Expected.h"
#include "zeptproto/zeptproto.pb.h"

namespace zeptproto {

// The message types are generated from zeptproto.proto; this header adds the operations the
// speed test relies on: exact-size encoding into a caller's buffer, strict decoding, the
// status code conversions and the diagnostic text of log lines.

// Callers report it as "could not encode msg".
struct EncodeError {
    std::size_t required = 0;
    std::size_t remaining = 0;
    std::string to_string() const;
};

// Where decoding failed, as (message, field) pairs from the innermost outwards, for example
// ConnectionInfo.remote_ip within MeasurementInitResponse.connection_info within Msg.submsg.
// Callers report it as "failed to decode proto message".
struct DecodeError {
    std::string description;
    std::vector<std::pair<std::string, std::string>> stack;
    std::string to_string() const;
};

namespace detail {
shared::Expected<void, DecodeError> checkWireFormat(const google::protobuf::Descriptor* descriptor,
                                                    std::span<const std::uint8_t> bytes);
shared::Expected<void, DecodeError> parseChecked(google::protobuf::Message& message, std::span<const std::uint8_t> bytes);
}  // namespace detail

// The exact size of the binary form. Allocates nothing.
inline std::size_t encoded_len(const google::protobuf::Message& message) { return message.ByteSizeLong(); }

// Appends the binary form to `buffer`. When the buffer cannot grow by encoded_len bytes
// without passing `max_size` in total, nothing is written.
shared::Expected<void, EncodeError> encode(const google::protobuf::Message& message, std::vector<std::uint8_t>& buffer,
                                           std::size_t max_size);
inline shared::Expected<void, EncodeError> encode(const google::protobuf::Message& message,
                                                  std::vector<std::uint8_t>& buffer) {
    return encode(message, buffer, buffer.max_size());
}

// Reads one message that fills `bytes` exactly. Any malformed input (truncated varint, key or
// length, a known field with another wire type, invalid UTF-8 in a string, a stray end-group)
// fails the whole decode; fields of unknown number are skipped and not kept.
template <class M>
shared::Expected<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
    M message;
    if (auto parsed = detail::parseChecked(message, bytes); !parsed) {
        return shared::unexpected(std::move(parsed).error());
    }
    return message;
}

// Every field back to its default, `connection_info` and `submsg` absent.
inline void clear(google::protobuf::Message& message) { message.Clear(); }

// The status as the client reads it: a number outside 0..4 gives UNKNOWN_MESSAGE. The raw
// number stays available through response.status_code().
StatusCode status_code(const GenericResponse& response);
// A number outside 0..4 is an error.
shared::Expected<StatusCode> status_code_try_from(std::int32_t number);
// Exact, case-sensitive schema names ("OK", not "ok" or "Ok").
std::optional<StatusCode> status_code_from_str_name(std::string_view name);
// "UnknownMessage", "Ok", "Error", "InvalidToken", "NotImplemented"; the bare number otherwise.
std::string status_code_diagnostic_name(std::int32_t number);

// Diagnostic text for log lines: message name, then each field by its schema name, for example
// Msg { message_id: 0, submsg: Some(GenericResponse(GenericResponse { status_code: Ok, description: "" })) }.
// The HMAC of an initialisation request is shown by its length only, so that access
// credentials do not end up in logs.
std::string to_debug_string(const google::protobuf::Message& message);

}  // namespace zeptproto
