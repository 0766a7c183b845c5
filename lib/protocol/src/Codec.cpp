#include <google/protobuf/descriptor.h>

#include <climits>

#include "platform_text/Utf8.h"
#include "zeptproto/Codec.h"

namespace zeptproto {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

// Same bound as the protobuf runtime's recursion limit: deeper input would be refused by the
// parser anyway, and the bound keeps skipping nested groups in constant stack space.
constexpr int maxDepth = 100;

const char* wireTypeName(std::uint32_t wireType) {
    switch (wireType) {
        case Varint: return "Varint";
        case Fixed64: return "SixtyFourBit";
        case Len: return "LengthDelimited";
        case StartGroup: return "StartGroup";
        case EndGroup: return "EndGroup";
        case Fixed32: return "ThirtyTwoBit";
        default: return "Unknown";
    }
}

std::uint32_t expectedWireType(const FieldDescriptor& field) {
    switch (field.type()) {
        case FieldDescriptor::TYPE_DOUBLE:
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64: return Fixed64;
        case FieldDescriptor::TYPE_FLOAT:
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32: return Fixed32;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE: return Len;
        case FieldDescriptor::TYPE_GROUP: return StartGroup;
        default: return Varint;
    }
}

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool atEnd() const { return pos_ == bytes_.size(); }
    std::size_t remaining() const { return bytes_.size() - pos_; }

    // At most ten bytes; the bits beyond 64 of a tenth byte are dropped, as the protobuf
    // runtime does.
    bool varint(std::uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (atEnd()) {
                return false;
            }
            const std::uint8_t byte = bytes_[pos_++];
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                return true;
            }
        }
        return false;
    }

    bool skip(std::size_t count) {
        if (remaining() < count) {
            return false;
        }
        pos_ += count;
        return true;
    }

    std::span<const std::uint8_t> take(std::size_t count) {
        const auto part = bytes_.subspan(pos_, count);
        pos_ += count;
        return part;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

DecodeError failure(std::string description) { return DecodeError{std::move(description), {}}; }

std::string fieldPathName(const FieldDescriptor& field) {
    // The alternatives of a oneof are known by the oneof's name.
    const auto* oneof = field.real_containing_oneof();
    return oneof ? oneof->name() : field.name();
}

// One field's key and value. Returns the wire type and field number through the arguments.
shared::Expected<void, DecodeError> readKey(Reader& reader, std::uint32_t& wireType, std::uint32_t& number) {
    std::uint64_t key = 0;
    if (!reader.varint(key)) {
        return shared::unexpected(failure("invalid varint"));
    }
    if (key > UINT32_MAX) {
        return shared::unexpected(failure("invalid key value: " + std::to_string(key)));
    }
    wireType = static_cast<std::uint32_t>(key & 7);
    number = static_cast<std::uint32_t>(key >> 3);
    if (wireType > Fixed32) {
        return shared::unexpected(failure("invalid wire type value: " + std::to_string(wireType)));
    }
    if (number == 0) {
        return shared::unexpected(failure("invalid tag value: 0"));
    }
    return {};
}

shared::Expected<void, DecodeError> skipValue(Reader& reader, std::uint32_t wireType, std::uint32_t number, int depth);

// Skips the fields of a group up to its matching end-group key, without recursion.
shared::Expected<void, DecodeError> skipGroup(Reader& reader, std::uint32_t number, int depth) {
    std::vector<std::uint32_t> open{number};
    while (!open.empty()) {
        if (depth + static_cast<int>(open.size()) > maxDepth) {
            return shared::unexpected(failure("recursion limit reached"));
        }
        if (reader.atEnd()) {
            return shared::unexpected(failure("unexpected end of group"));
        }
        std::uint32_t wireType = 0;
        std::uint32_t inner = 0;
        if (auto key = readKey(reader, wireType, inner); !key) {
            return key;
        }
        if (wireType == StartGroup) {
            open.push_back(inner);
        } else if (wireType == EndGroup) {
            if (inner != open.back()) {
                return shared::unexpected(failure("unexpected end group tag"));
            }
            open.pop_back();
        } else if (auto skipped = skipValue(reader, wireType, inner, depth); !skipped) {
            return skipped;
        }
    }
    return {};
}

shared::Expected<void, DecodeError> skipValue(Reader& reader, std::uint32_t wireType, std::uint32_t number, int depth) {
    std::uint64_t value = 0;
    switch (wireType) {
        case Varint:
            if (!reader.varint(value)) {
                return shared::unexpected(failure("invalid varint"));
            }
            return {};
        case Fixed64:
            return reader.skip(8) ? shared::Expected<void, DecodeError>{}
                                  : shared::unexpected(failure("buffer underflow"));
        case Fixed32:
            return reader.skip(4) ? shared::Expected<void, DecodeError>{}
                                  : shared::unexpected(failure("buffer underflow"));
        case Len:
            if (!reader.varint(value)) {
                return shared::unexpected(failure("invalid varint"));
            }
            return value <= reader.remaining() && reader.skip(static_cast<std::size_t>(value))
                       ? shared::Expected<void, DecodeError>{}
                       : shared::unexpected(failure("buffer underflow"));
        case StartGroup:
            return skipGroup(reader, number, depth);
        default:
            return shared::unexpected(failure("unexpected end group tag"));
    }
}

shared::Expected<void, DecodeError> checkMessage(const Descriptor& descriptor, std::span<const std::uint8_t> bytes,
                                                 int depth) {
    if (depth > maxDepth) {
        return shared::unexpected(failure("recursion limit reached"));
    }
    Reader reader(bytes);
    while (!reader.atEnd()) {
        std::uint32_t wireType = 0;
        std::uint32_t number = 0;
        if (auto key = readKey(reader, wireType, number); !key) {
            return key;
        }
        const FieldDescriptor* field = descriptor.FindFieldByNumber(static_cast<int>(number));
        if (field == nullptr) {
            if (auto skipped = skipValue(reader, wireType, number, depth); !skipped) {
                return skipped;
            }
            continue;
        }
        auto located = [&](DecodeError error) {
            error.stack.emplace_back(descriptor.name(), fieldPathName(*field));
            return shared::unexpected(std::move(error));
        };
        const std::uint32_t expected = expectedWireType(*field);
        if (wireType != expected) {
            return located(failure(std::string("invalid wire type: ") + wireTypeName(wireType) + " (expected " +
                                   wireTypeName(expected) + ")"));
        }
        if (wireType != Len) {
            if (auto skipped = skipValue(reader, wireType, number, depth); !skipped) {
                return located(std::move(skipped).error());
            }
            continue;
        }
        std::uint64_t length = 0;
        if (!reader.varint(length)) {
            return located(failure("invalid varint"));
        }
        if (length > reader.remaining()) {
            return located(failure("buffer underflow"));
        }
        const auto value = reader.take(static_cast<std::size_t>(length));
        if (field->type() == FieldDescriptor::TYPE_STRING && !tervane::platform::text::isValidUtf8(value)) {
            return located(failure("invalid string value: data is not UTF-8 encoded"));
        }
        if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
            if (auto inner = checkMessage(*field->message_type(), value, depth + 1); !inner) {
                return located(std::move(inner).error());
            }
        }
    }
    return {};
}

}  // namespace

std::string EncodeError::to_string() const {
    return "insufficient buffer capacity (required: " + std::to_string(required) +
           ", remaining: " + std::to_string(remaining) + ")";
}

std::string DecodeError::to_string() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : stack) {
        out += message + "." + field + ": ";
    }
    return out + description;
}

namespace detail {

shared::Expected<void, DecodeError> checkWireFormat(const google::protobuf::Descriptor* descriptor,
                                                    std::span<const std::uint8_t> bytes) {
    return checkMessage(*descriptor, bytes, 1);
}

shared::Expected<void, DecodeError> parseChecked(google::protobuf::Message& message,
                                                 std::span<const std::uint8_t> bytes) {
    // The runtime treats a known field with a foreign wire type as unknown and logs invalid
    // UTF-8 from the peer; checking the wire format first turns both into decode errors and
    // keeps peer input out of the log.
    if (auto checked = checkWireFormat(message.GetDescriptor(), bytes); !checked) {
        return checked;
    }
    if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
        !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        message.Clear();
        return shared::unexpected(failure("malformed message"));
    }
    // Unknown fields are skipped, not carried along into a later encoding.
    message.DiscardUnknownFields();
    return {};
}

}  // namespace detail

shared::Expected<void, EncodeError> encode(const google::protobuf::Message& message, std::vector<std::uint8_t>& buffer,
                                           std::size_t max_size) {
    const std::size_t required = message.ByteSizeLong();
    const std::size_t used = buffer.size();
    const std::size_t remaining = max_size > used ? max_size - used : 0;
    if (required > remaining || required > static_cast<std::size_t>(INT_MAX)) {
        return shared::unexpected(EncodeError{required, remaining});
    }
    buffer.resize(used + required);
    // ByteSizeLong has just cached the sizes that the serializer relies on.
    message.SerializeWithCachedSizesToArray(buffer.data() + used);
    return {};
}

StatusCode status_code(const GenericResponse& response) {
    const int number = response.status_code();
    return StatusCode_IsValid(number) ? static_cast<StatusCode>(number) : UNKNOWN_MESSAGE;
}

shared::Expected<StatusCode> status_code_try_from(std::int32_t number) {
    if (!StatusCode_IsValid(number)) {
        return shared::fail("unknown status code: " + std::to_string(number));
    }
    return static_cast<StatusCode>(number);
}

std::optional<StatusCode> status_code_from_str_name(std::string_view name) {
    StatusCode code = UNKNOWN_MESSAGE;
    if (!StatusCode_Parse(std::string(name), &code)) {
        return std::nullopt;
    }
    return code;
}

std::string status_code_diagnostic_name(std::int32_t number) {
    switch (number) {
        case UNKNOWN_MESSAGE: return "UnknownMessage";
        case OK: return "Ok";
        case ERROR: return "Error";
        case INVALID_TOKEN: return "InvalidToken";
        case NOT_IMPLEMENTED: return "NotImplemented";
        default: return std::to_string(number);
    }
}

}  // namespace zeptproto
