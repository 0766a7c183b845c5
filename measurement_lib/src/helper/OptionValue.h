#pragma once

// The one reading of a number that a control document gives as text (a port,
// a duration, a count): a whole decimal number within the range its option
// allows, or a refusal that names the option and says why. Nothing is cut to
// fit: a value outside the range is refused, never wrapped or truncated.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervane::measurement_library {

class OptionValue {
public:
    struct Range {
        std::uint64_t low;
        std::uint64_t high;
    };
    static constexpr Range port{1, 65535};
    // Seconds of a speed-test phase: at least one, at most an hour.
    static constexpr Range phaseSeconds{1, 3600};
    // Nanoseconds of a QoS time-out, delay or call: at most a day.
    static constexpr Range nanoseconds{0, std::uint64_t{86400} * 1000000000};
    // Repetitions and packets of a QoS test.
    static constexpr Range count{0, 1000000};

    // The number `text` stands for: digits only (no sign, blank or other
    // character), within `range`; nothing otherwise.
    static std::optional<std::uint64_t> parse(std::string_view text, Range range);

    // As parse, for a port.
    static std::optional<std::uint16_t> parsePort(std::string_view text);

    // Why `text` does not fit option `name`, e.g.
    // "option server_port: '70000' is not a whole number from 1 to 65535";
    // nothing when it fits.
    static std::optional<std::string> refusal(std::string_view name, std::string_view text, Range range);

    // The port of option `name`; TaskException with the refusal when `text` is none.
    static std::uint16_t requirePort(std::string_view name, std::string_view text);
};

}  // namespace tervane::measurement_library
