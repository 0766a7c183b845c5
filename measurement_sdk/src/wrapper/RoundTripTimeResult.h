#pragma once

// The round-trip-time part of a speed test's result; times in ns.

#include <cstdint>
#include <optional>

#include "platform_foundation/Value.h"
#include "wrapper/ConnectionStreamInfoParameter.h"
#include "wrapper/Property.h"

namespace tervane::wrapper {

class RoundTripTimeResult {
    // One map per sample, in order: "rtt_ns" and "relative_time_ns", UInt64 numbers.
    VYL_WRAPPER_PROPERTY(std::optional<platform::foundation::List>, rtts, setRtts);
    VYL_WRAPPER_PROPERTY(std::uint64_t, pretestDurationNs, setPretestDurationNs);
    VYL_WRAPPER_PROPERTY(std::uint64_t, testDurationNs, setTestDurationNs);
    VYL_WRAPPER_PROPERTY(std::uint64_t, rttMinNs, setRttMinNs);
    VYL_WRAPPER_PROPERTY(std::uint64_t, rttMaxNs, setRttMaxNs);
    VYL_WRAPPER_PROPERTY(std::uint64_t, rttMedianNs, setRttMedianNs);
    VYL_WRAPPER_PROPERTY(std::uint64_t, rttAvgNs, setRttAvgNs);  // fraction dropped
    // Without server result texts; nil when there is no connection.
    VYL_WRAPPER_PROPERTY(ObjectArray<ConnectionStreamInfoParameter>, connectionInfoList, setConnectionInfoList);
};

}  // namespace tervane::wrapper
