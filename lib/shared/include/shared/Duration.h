#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace shared {

// Every duration of the speed test: settings, commands, samples and results. Signed 64-bit
// nanoseconds cover about 292 years, far beyond any value a measurement produces.
using Duration = std::chrono::nanoseconds;

// The duration text form of log lines: "10s", "1.5s", "10ms", "1.234µs", "0ns".
std::string format_duration(std::uint64_t nanos);
// Negative durations, which no measurement produces, read as "-" followed by their magnitude.
std::string format_duration(Duration duration);

// Nanoseconds as the result document writes them; a negative duration counts as zero.
constexpr std::uint64_t to_nanos(Duration duration) {
    return duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
}

}  // namespace shared
