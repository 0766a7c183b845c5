#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace shared::log {

// The logging facade of the speed-test protocol and client: lines go to one process-wide sink
// under a target ("client", "protocol") and a level. No sink is attached by default, and then
// a line is not even formatted (see ZEPT_LOG).
enum class Level { Error, Warn, Info, Debug, Trace };

using Sink = std::function<void(Level level, std::string_view target, std::string_view text)>;

// Replaces the sink (an empty one detaches it). Thread-safe.
void set_sink(Sink sink);
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view text);

}  // namespace shared::log

// Formats `text` only when a sink is attached.
#define ZEPT_LOG(level, target, text)                                   \
    do {                                                                \
        if (::shared::log::enabled(::shared::log::Level::level)) {      \
            ::shared::log::write(::shared::log::Level::level, (target), (text)); \
        }                                                               \
    } while (false)
