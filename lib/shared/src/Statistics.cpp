#include "shared/client/result/Statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace shared::client::result {

namespace {

using Wide = __int128;
using UWide = unsigned __int128;

constexpr std::uint64_t u64Max = std::numeric_limits<std::uint64_t>::max();

// Integer division of a signed 128-bit value, cut towards zero, back into a duration.
Duration cutToDuration(Wide sum, std::size_t count) {
    return Duration{static_cast<Duration::rep>(sum / static_cast<Wide>(count))};
}

}  // namespace

Statistics Statistics::calculate(std::span<const Duration> values) {
    Statistics stats;
    const std::size_t n = values.size();
    if (n == 0) {
        return stats;
    }
    std::vector<Duration> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());

    stats.min_ns = sorted.front();
    stats.max_ns = sorted.back();
    if (n % 2 == 1) {
        stats.med_ns = sorted[n / 2];
    } else {
        const Wide pairSum = Wide{sorted[n / 2 - 1].count()} + Wide{sorted[n / 2].count()};
        stats.med_ns = cutToDuration(pairSum, 2);
    }

    Wide sum = 0;
    for (const Duration value : sorted) {
        sum += value.count();
    }
    const Duration avg = cutToDuration(sum, n);
    stats.avg_ns = avg;

    // Each squared deviation stays below 2^128 / 4; the sum saturates instead of wrapping.
    UWide squares = 0;
    const UWide wideMax = ~UWide{0};
    for (const Duration value : sorted) {
        const Wide diff = Wide{value.count()} - Wide{avg.count()};
        const UWide d = static_cast<UWide>(diff < 0 ? -diff : diff);
        const UWide square = d * d;
        squares = (wideMax - squares < square) ? wideMax : squares + square;
    }
    const UWide variance = squares / n;
    const std::uint64_t var = variance > UWide{u64Max} ? u64Max : static_cast<std::uint64_t>(variance);
    stats.var_ns = var;

    // sqrt of a u64 is below 2^32 and always fits.
    const double root = std::sqrt(static_cast<double>(var));
    stats.std_dev_ns = Duration{static_cast<Duration::rep>(root)};
    return stats;
}

std::vector<Duration> Statistics::calculate_jitter(std::span<const Duration> values) {
    std::vector<Duration> jitter;
    if (values.size() < 2) {
        return jitter;
    }
    jitter.reserve(values.size() - 1);
    for (std::size_t k = 1; k < values.size(); ++k) {
        if (values[k] >= values[k - 1]) {
            jitter.push_back(values[k] - values[k - 1]);
        }
    }
    return jitter;
}

std::string Statistics::to_debug_string() const {
    return "min/max/avg/med/std_dev/var = " + OptionDurationFormat::to_string_formatted(min_ns) + "/" +
           OptionDurationFormat::to_string_formatted(max_ns) + "/" + OptionDurationFormat::to_string_formatted(avg_ns) +
           "/" + OptionDurationFormat::to_string_formatted(med_ns) + "/" +
           OptionDurationFormat::to_string_formatted(std_dev_ns) + "/" + OptionDurationFormat::to_string_formatted(var_ns);
}

std::string OptionDurationFormat::to_string_formatted(const std::optional<Duration>& duration) {
    return duration ? format_duration(*duration) : "-";
}

std::string OptionDurationFormat::to_string_formatted(const std::optional<std::uint64_t>& nanos) {
    return nanos ? format_duration(*nanos) : "-";
}

}  // namespace shared::client::result
