#include "JsonWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "platform_text/JsonString.h"
#include "platform_text/Utf8.h"

namespace tervane::platform::foundation::detail {

namespace {

template <typename Float>
bool appendFloating(std::string& out, Float number, bool debug, std::string* error) {
    if (!std::isfinite(number)) {
        if (!debug) {
            if (error) *error = "a number is not finite (JSON has no NaN or infinity)";
            return false;
        }
        out += std::isnan(number) ? "NaN" : (number > 0 ? "Infinity" : "-Infinity");
        return true;
    }
    // Shortest text that reads back to the same value of its own width.
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    if (ec != std::errc()) {
        if (error) *error = "a number could not be formatted";
        return false;
    }
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out += text;
    // Keep it a floating-point number for the reader: 1.0, not 1.
    if (text.find_first_of(".eE") == std::string_view::npos) {
        out += ".0";
    }
    return true;
}

template <typename Int>
void appendInteger(std::string& out, Int number) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, end);
}

struct Writer {
    std::string& out;
    bool debug;
    std::string* error;
    const JsonWriteSettings& settings;

    bool fail(std::string message) {
        if (error) *error = std::move(message);
        return false;
    }

    bool string(std::string_view text) {
        if (!debug && !text::isValidUtf8(text)) {
            return fail("a string is not valid UTF-8");
        }
        text::appendJsonString(out, text, text::InvalidUtf8::Escape);
        return true;
    }

    bool value(const Value& v, std::size_t depth) {
        switch (v.kind()) {
        case Value::Kind::Null: out += "null"; return true;
        case Value::Kind::Bool: out += *v.boolean() ? "true" : "false"; return true;
        case Value::Kind::Int32:
        case Value::Kind::Int64: appendInteger(out, *v.integer()); return true;
        case Value::Kind::UInt64: appendInteger(out, *v.unsignedInteger()); return true;
        case Value::Kind::Float: return appendFloating(out, v.floatValue(), debug, error);
        case Value::Kind::Double: return appendFloating(out, v.doubleValue(), debug, error);
        case Value::Kind::String: return string(*v.string());
        case Value::Kind::List: {
            if (depth >= settings.maxDepth && !debug) {
                return fail("nesting is deeper than " + std::to_string(settings.maxDepth));
            }
            out += '[';
            bool first = true;
            for (const Value& item : *v.list()) {
                if (!first) out += ',';
                first = false;
                if (!value(item, depth + 1)) return false;
            }
            out += ']';
            return true;
        }
        case Value::Kind::Map: {
            if (depth >= settings.maxDepth && !debug) {
                return fail("nesting is deeper than " + std::to_string(settings.maxDepth));
            }
            std::vector<const Map::Entry*> entries;
            for (const auto& entry : *v.map()) entries.push_back(&entry);
            if (settings.sortedKeys) {
                std::stable_sort(entries.begin(), entries.end(),
                                 [](const Map::Entry* a, const Map::Entry* b) { return a->first < b->first; });
            }
            out += '{';
            bool first = true;
            for (const Map::Entry* entry : entries) {
                if (!first) out += ',';
                first = false;
                if (!string(entry->first)) return false;
                out += ':';
                if (!value(entry->second, depth + 1)) return false;
            }
            out += '}';
            return true;
        }
        }
        return fail("unknown value kind");
    }
};

}  // namespace

bool writeJson(const Value& value, std::string& out, JsonWriteMode mode, std::string* error,
               const JsonWriteSettings& settings) {
    Writer writer{out, mode == JsonWriteMode::Debug, error, settings};
    return writer.value(value, 0);
}

}  // namespace tervane::platform::foundation::detail
