#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/Duration.h"

namespace shared::client::result {

// Summary of a list of round-trip times or jitter values; every field is absent for an empty
// list and present otherwise. All cuts are towards zero, none rounds.
struct Statistics {
    std::optional<Duration> min_ns;
    std::optional<Duration> max_ns;
    std::optional<Duration> avg_ns;
    std::optional<Duration> med_ns;
    std::optional<Duration> std_dev_ns;
    // Population variance in square nanoseconds, written like a duration. The squared
    // deviations are summed exactly; a variance beyond the unsigned 64-bit range reads as
    // the largest unsigned 64-bit number.
    std::optional<std::uint64_t> var_ns;

    // Sorts a copy of `values` once; `values` is not changed.
    static Statistics calculate(std::span<const Duration> values);
    // The rises between neighbours in the given order; a fall contributes nothing, so the
    // list has at most n - 1 elements.
    static std::vector<Duration> calculate_jitter(std::span<const Duration> values);

    // "min/max/avg/med/std_dev/var = 1ms/4ms/2.5ms/2.5ms/1.118033ms/1250s", "-" for absent fields.
    std::string to_debug_string() const;

    friend bool operator==(const Statistics&, const Statistics&) = default;
};

// The duration text form of an optional duration, "-" when absent.
struct OptionDurationFormat {
    static std::string to_string_formatted(const std::optional<Duration>& duration);
    static std::string to_string_formatted(const std::optional<std::uint64_t>& nanos);
};

}  // namespace shared::client::result
