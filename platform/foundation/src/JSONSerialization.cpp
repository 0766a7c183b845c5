#include "platform_foundation/JSONSerialization.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "JsonWriter.h"

namespace tervane::platform::foundation {

namespace {

Error jsonError(std::string text) {
    return Error::withDescription(NSCocoaErrorDomain, JSONSerializationErrorCode, String::fromStdString(text));
}

// Builds the value straight from the parser's events, so that integer width,
// member order and repeated names are decided here and not by a DOM in between.
class ValueBuilder {
public:
    explicit ValueBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

    bool null() { return add(Value()); }
    bool boolean(bool b) { return add(Value(b)); }

    bool number_integer(std::int64_t n) {
        if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
            return add(Value(static_cast<std::int32_t>(n)));
        }
        return add(Value(n));
    }

    bool number_unsigned(std::uint64_t n) {
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return add(Value(static_cast<std::int32_t>(n)));
        }
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return add(Value(static_cast<std::int64_t>(n)));
        }
        return add(Value(n));
    }

    bool number_float(double d, const std::string& literal) {
        // The parser hands integer literals beyond 64 bits over as doubles;
        // they would lose their digits.
        if (literal.find_first_of(".eE") == std::string::npos) {
            return fail("an integer does not fit in 64 bits");
        }
        if (!std::isfinite(d)) {
            return fail("a number is too large for a double");
        }
        return add(Value(d));
    }

    bool string(std::string& text) { return add(Value(std::move(text))); }

    bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Value(Map())); }

    bool key(std::string& name) {
        Frame& frame = frames_.back();
        if (!frame.names.insert(name).second) {
            return fail("a member name is repeated in one object");
        }
        frame.pendingKey = std::move(name);
        return true;
    }

    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value(List())); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        // The offending token is left out: it is outside input and may not be
        // printable or valid UTF-8.
        if (error_.empty()) {
            error_ = "invalid JSON near byte " + std::to_string(position);
        }
        return false;
    }

    std::optional<Value>& result() { return root_; }
    const std::string& error() const { return error_; }

private:
    struct Frame {
        Value container;
        std::string pendingKey;
        std::unordered_set<std::string> names;
    };

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    bool open(Value container) {
        if (frames_.size() >= maxDepth_) {
            return fail("nesting is deeper than " + std::to_string(maxDepth_));
        }
        frames_.push_back(Frame{std::move(container), {}, {}});
        return true;
    }

    bool close() {
        Value done = std::move(frames_.back().container);
        frames_.pop_back();
        return add(std::move(done));
    }

    bool add(Value value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Frame& frame = frames_.back();
        if (List* list = frame.container.list()) {
            list->push_back(std::move(value));
        } else {
            frame.container.map()->set(std::move(frame.pendingKey), std::move(value));
            frame.pendingKey.clear();
        }
        return true;
    }

    std::size_t maxDepth_;
    std::vector<Frame> frames_;
    std::optional<Value> root_;
    std::string error_;
};

bool isContainer(const Value& value) {
    return value.isList() || value.isMap();
}

}  // namespace

bool JSONSerialization::isValidJSONObject(const Value& value) {
    std::string ignored;
    return isContainer(value) && detail::writeJson(value, ignored, detail::JsonWriteMode::Strict, nullptr);
}

std::optional<std::string> JSONSerialization::dataWithJSONObject(const Value& value, JSONWritingOptions options,
                                                                 Error* error) {
    if (!options.fragmentsAllowed && !isContainer(value)) {
        if (error) *error = jsonError("the top-level value is not a list or a map");
        return std::nullopt;
    }
    std::string out;
    std::string reason;
    detail::JsonWriteSettings settings;
    settings.sortedKeys = options.sortedKeys;
    if (!detail::writeJson(value, out, detail::JsonWriteMode::Strict, &reason, settings)) {
        if (error) *error = jsonError(reason);
        return std::nullopt;
    }
    return out;
}

std::optional<Value> JSONSerialization::JSONObjectWithData(std::string_view text, JSONReadingOptions options,
                                                           Error* error) {
    ValueBuilder builder(options.maxDepth);
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                           /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        (void)e;
        if (error) *error = jsonError("JSON could not be read");
        return std::nullopt;
    }
    if (!parsed || !builder.result()) {
        if (error) *error = jsonError(builder.error().empty() ? "invalid JSON" : builder.error());
        return std::nullopt;
    }
    if (!options.fragmentsAllowed && !isContainer(*builder.result())) {
        if (error) *error = jsonError("the top-level value is not a list or a map");
        return std::nullopt;
    }
    return std::move(builder.result());
}

}  // namespace tervane::platform::foundation
