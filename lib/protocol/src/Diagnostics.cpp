#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "platform_text/Hex.h"
#include "zeptproto/Codec.h"

namespace zeptproto {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            tervane::platform::text::appendHex(out, byte);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string hexBytes(const std::string& bytes) {
    std::string out = "0x";
    tervane::platform::text::appendHex(out, bytes);
    return out;
}

bool isCredential(const FieldDescriptor& field) {
    return field.containing_type() == MeasurementInitRequest::descriptor() && field.name() == "hmac";
}

std::string messageText(const Message& message);

std::string fieldValue(const Message& message, const Reflection& reflection, const FieldDescriptor& field) {
    switch (field.cpp_type()) {
        case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(reflection.GetUInt32(message, &field));
        case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(reflection.GetUInt64(message, &field));
        case FieldDescriptor::CPPTYPE_INT32: return std::to_string(reflection.GetInt32(message, &field));
        case FieldDescriptor::CPPTYPE_INT64: return std::to_string(reflection.GetInt64(message, &field));
        case FieldDescriptor::CPPTYPE_BOOL: return reflection.GetBool(message, &field) ? "true" : "false";
        case FieldDescriptor::CPPTYPE_ENUM: return status_code_diagnostic_name(reflection.GetEnumValue(message, &field));
        case FieldDescriptor::CPPTYPE_STRING: {
            const std::string value = reflection.GetString(message, &field);
            if (field.type() != FieldDescriptor::TYPE_BYTES) {
                return quoted(value);
            }
            if (isCredential(field)) {
                return "<" + std::to_string(value.size()) + " bytes>";
            }
            return hexBytes(value);
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return reflection.HasField(message, &field)
                       ? "Some(" + messageText(reflection.GetMessage(message, &field)) + ")"
                       : "None";
        default: return "?";
    }
}

std::string messageText(const Message& message) {
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    std::vector<std::string> parts;
    for (int k = 0; k < descriptor->field_count(); ++k) {
        const FieldDescriptor* field = descriptor->field(k);
        if (field->real_containing_oneof() != nullptr) {
            continue;
        }
        parts.push_back(field->name() + ": " + fieldValue(message, *reflection, *field));
    }
    for (int k = 0; k < descriptor->real_oneof_decl_count(); ++k) {
        const auto* oneof = descriptor->oneof_decl(k);
        const FieldDescriptor* set = reflection->GetOneofFieldDescriptor(message, oneof);
        std::string value = "None";
        if (set != nullptr) {
            const Message& inner = reflection->GetMessage(message, set);
            value = "Some(" + inner.GetDescriptor()->name() + "(" + messageText(inner) + "))";
        }
        parts.push_back(oneof->name() + ": " + value);
    }
    std::string out = descriptor->name();
    if (parts.empty()) {
        return out;
    }
    out += " { ";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        out += (k > 0 ? ", " : "") + parts[k];
    }
    return out + " }";
}

}  // namespace

std::string to_debug_string(const google::protobuf::Message& message) { return messageText(message); }

}  // namespace zeptproto
