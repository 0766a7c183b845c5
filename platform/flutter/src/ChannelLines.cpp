#include "platform_flutter/ChannelLines.h"

#include <algorithm>
#include <array>

#include "platform_flutter/FlutterStandardMethodCodec.h"
#include "platform_foundation/JSONSerialization.h"

namespace tervane::platform::flutter {

using foundation::Error;
using foundation::JSONSerialization;
using foundation::Map;

namespace {

// A name from outside input, cut to a readable length on a character
// boundary, for an error message.
std::string quoted(const std::string& name) {
    constexpr std::size_t limit = 40;
    if (name.size() <= limit) {
        return "\"" + name + "\"";
    }
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return "\"" + name.substr(0, cut) + "...\"";
}

bool isId(const Value& v) {
    return v.isInteger() || v.isString();
}

std::optional<std::string> writeLine(const Map& map, std::string* error) {
    Error reason("", 0);
    auto text = JSONSerialization::dataWithJSONObject(Value(map), {}, &reason);
    if (!text && error) {
        *error = reason.localizedDescription();
    }
    return text;
}

struct TypeEntry {
    std::string_view name;
    InLine::Type type;
    std::array<std::string_view, 5> members;
};

constexpr std::array<TypeEntry, 4> kInTypes = {{
    {"call", InLine::Type::Call, {"type", "channel", "method", "arguments", "id"}},
    {"listen", InLine::Type::Listen, {"type", "channel", "arguments", "id", ""}},
    {"cancel", InLine::Type::Cancel, {"type", "channel", "arguments", "id", ""}},
    {"close", InLine::Type::Close, {"type", "", "", "", ""}},
}};

}  // namespace

std::variant<InLine, LineRefusal> parseInLine(std::string_view text) {
    Error reason("", 0);
    auto value = JSONSerialization::JSONObjectWithData(text, {.fragmentsAllowed = true}, &reason);
    if (!value) {
        return LineRefusal{"not JSON: " + reason.localizedDescription(), Value(), std::nullopt};
    }
    const Map* map = value->map();
    if (!map) {
        return LineRefusal{"a line is a JSON object", Value(), std::nullopt};
    }

    LineRefusal refusal;
    const Value* id = map->find("id");
    if (id && isId(*id)) {
        refusal.id = *id;
    }
    const Value* channel = map->find("channel");
    if (channel && channel->string()) {
        refusal.channel = *channel->string();
    }
    auto refuse = [&](std::string message) {
        refusal.message = std::move(message);
        return refusal;
    };

    const Value* type = map->find("type");
    if (!type || !type->string()) {
        return refuse("a line needs a \"type\" string");
    }
    const auto entry = std::find_if(kInTypes.begin(), kInTypes.end(),
                                    [&](const TypeEntry& e) { return e.name == *type->string(); });
    if (entry == kInTypes.end()) {
        return refuse("unknown line type " + quoted(*type->string()));
    }
    const std::string typeName(entry->name);
    for (const auto& [name, member] : *map) {
        if (std::find(entry->members.begin(), entry->members.end(), name) == entry->members.end() || name.empty()) {
            return refuse("a " + typeName + " line has no member " + quoted(name));
        }
    }

    InLine line;
    line.type = entry->type;
    if (line.type == InLine::Type::Close) {
        return line;
    }
    if (!channel || !channel->string() || channel->string()->empty()) {
        return refuse("a " + typeName + " line needs a non-empty \"channel\" string");
    }
    line.channel = *channel->string();
    if (id && !id->isNull()) {
        if (!isId(*id)) {
            return refuse("\"id\" is an integer or a string");
        }
        line.id = *id;
    }
    if (const Value* arguments = map->find("arguments")) {
        line.arguments = *arguments;
    }
    if (line.type == InLine::Type::Call) {
        const Value* method = map->find("method");
        if (!method || !method->string() || method->string()->empty()) {
            return refuse("a call line needs a non-empty \"method\" string");
        }
        if (line.id.isNull()) {
            return refuse("a call line needs an \"id\" (an integer or a string)");
        }
        line.method = *method->string();
    } else {
        line.method = line.type == InLine::Type::Listen ? "listen" : "cancel";
    }
    return line;
}

std::optional<std::string> formatInLine(const InLine& line, std::string* error) {
    Map map;
    map.set("type", std::string(kInTypes[static_cast<std::size_t>(line.type)].name));
    if (line.type != InLine::Type::Close) {
        map.set("channel", line.channel);
        if (line.type == InLine::Type::Call) {
            map.set("method", line.method);
        }
        if (!line.arguments.isNull()) {
            map.set("arguments", line.arguments);
        }
        if (!line.id.isNull()) {
            map.set("id", line.id);
        }
    }
    return writeLine(map, error);
}

OutLine OutLine::reply(std::string channel, Value id, Value result) {
    OutLine line;
    line.type = Type::Reply;
    line.channel = std::move(channel);
    line.id = std::move(id);
    line.value = std::move(result);
    return line;
}

OutLine OutLine::error(std::optional<std::string> channel, Value id, std::string code, String message, Value details) {
    OutLine line;
    line.type = Type::Error;
    line.channel = std::move(channel);
    line.id = std::move(id);
    line.code = std::move(code);
    line.message = std::move(message);
    line.details = std::move(details);
    return line;
}

OutLine OutLine::notImplemented(std::string channel, Value id) {
    OutLine line;
    line.type = Type::NotImplemented;
    line.channel = std::move(channel);
    line.id = std::move(id);
    return line;
}

OutLine OutLine::event(std::string channel, Value value) {
    OutLine line;
    line.type = Type::Event;
    line.channel = std::move(channel);
    line.value = std::move(value);
    return line;
}

OutLine OutLine::eventError(std::string channel, std::string code, String message, Value details) {
    OutLine line;
    line.type = Type::EventError;
    line.channel = std::move(channel);
    line.code = std::move(code);
    line.message = std::move(message);
    line.details = std::move(details);
    return line;
}

OutLine OutLine::endOfStream(std::string channel) {
    OutLine line;
    line.type = Type::EndOfStream;
    line.channel = std::move(channel);
    return line;
}

namespace {

constexpr std::array<std::string_view, 6> kOutTypes = {"reply",  "error",       "not-implemented",
                                                       "event", "event-error", "end-of-stream"};

Map outMap(const OutLine& line) {
    Map map;
    map.set("type", std::string(typeName(line.type)));
    map.set("channel", line.channel ? Value(*line.channel) : Value());
    switch (line.type) {
    case OutLine::Type::Reply:
        map.set("id", line.id);
        map.set("result", line.value);
        break;
    case OutLine::Type::Error:
        map.set("id", line.id);
        [[fallthrough]];
    case OutLine::Type::EventError:
        map.set("code", line.code);
        map.set("message", line.message);
        map.set("details", line.details);
        break;
    case OutLine::Type::NotImplemented: map.set("id", line.id); break;
    case OutLine::Type::Event: map.set("value", line.value); break;
    case OutLine::Type::EndOfStream: break;
    }
    return map;
}

}  // namespace

std::string_view typeName(OutLine::Type type) {
    return kOutTypes[static_cast<std::size_t>(type)];
}

std::string formatOutLine(const OutLine& line) {
    std::string reason;
    if (auto text = writeLine(outMap(line), &reason)) {
        return *text;
    }
    OutLine substitute = OutLine::error(line.channel, line.id, std::string(kEncodingErrorCode),
                                        String::fromStdString("the " + std::string(typeName(line.type)) +
                                                              " line has no JSON form: " + reason));
    if (auto text = writeLine(outMap(substitute), nullptr)) {
        return *text;
    }
    return R"({"type":"error","channel":null,"id":null,"code":"encoding_error","message":"a line has no JSON form","details":null})";
}

std::optional<OutLine> parseOutLine(std::string_view text, std::string* error) {
    auto fail = [&](std::string message) -> std::optional<OutLine> {
        if (error) *error = std::move(message);
        return std::nullopt;
    };
    Error reason("", 0);
    auto value = JSONSerialization::JSONObjectWithData(text, {}, &reason);
    if (!value || !value->map()) {
        return fail(value ? "a line is a JSON object" : "not JSON: " + reason.localizedDescription());
    }
    const Map& map = *value->map();
    const Value* type = map.find("type");
    const auto it = type && type->string() ? std::find(kOutTypes.begin(), kOutTypes.end(), *type->string())
                                           : kOutTypes.end();
    if (it == kOutTypes.end()) {
        return fail("no known \"type\"");
    }
    OutLine line;
    line.type = static_cast<OutLine::Type>(it - kOutTypes.begin());
    auto member = [&](std::string_view name) { const Value* v = map.find(name); return v ? *v : Value(); };
    if (const Value channel = member("channel"); channel.string()) {
        line.channel = *channel.string();
    }
    line.id = member("id");
    line.value = line.type == OutLine::Type::Event ? member("value") : member("result");
    if (const Value code = member("code"); code.string()) {
        line.code = *code.string();
    }
    if (const Value message = member("message"); message.string()) {
        line.message = String::fromStdString(*message.string());
    }
    line.details = member("details");
    return line;
}

}  // namespace tervane::platform::flutter
