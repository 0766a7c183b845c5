#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "shared/Duration.h"
#include "shared/Expected.h"
#include "shared/client/result/MeasurementResult.h"

namespace shared::client {

// A runner's answers to the controller, sent over one unbounded queue shared by all runners.
struct VarloFeedback {
    // Chunk count of the last completed pretest round (0 if none), or the error text.
    using PretestResult = Expected<std::uint32_t>;
    // (elapsed, bytes) of the last sample, or the error text.
    using TestResult = Expected<std::pair<Duration, std::uint64_t>>;
    // (time, rtt) per answered ping in ping order, or the error text.
    using PongResult = Expected<std::vector<std::pair<Duration, Duration>>>;
    using StreamInfo = std::optional<result::ConnectionStreamInfo>;

    struct DownlinkPretestAck {
        friend bool operator==(const DownlinkPretestAck&, const DownlinkPretestAck&) = default;
    };
    struct DownlinkPretestCompleted {
        PretestResult pretest_result;
        friend bool operator==(const DownlinkPretestCompleted&, const DownlinkPretestCompleted&) = default;
    };
    struct DownlinkTestAck {
        std::uint8_t runner_id = 0;
        StreamInfo stream_info;
        friend bool operator==(const DownlinkTestAck&, const DownlinkTestAck&) = default;
    };
    struct DownlinkTestProgress {
        std::uint8_t runner_id = 0;
        Duration elapsed{};
        std::uint64_t bytes = 0;
        friend bool operator==(const DownlinkTestProgress&, const DownlinkTestProgress&) = default;
    };
    struct DownlinkTestCompleted {
        std::uint8_t runner_id = 0;
        TestResult test_result;
        friend bool operator==(const DownlinkTestCompleted&, const DownlinkTestCompleted&) = default;
    };
    struct UplinkPretestAck {
        friend bool operator==(const UplinkPretestAck&, const UplinkPretestAck&) = default;
    };
    struct UplinkPretestCompleted {
        PretestResult pretest_result;
        friend bool operator==(const UplinkPretestCompleted&, const UplinkPretestCompleted&) = default;
    };
    struct UplinkTestAck {
        std::uint8_t runner_id = 0;
        StreamInfo stream_info;
        friend bool operator==(const UplinkTestAck&, const UplinkTestAck&) = default;
    };
    struct UplinkTestProgress {
        std::uint8_t runner_id = 0;
        Duration elapsed{};
        std::uint64_t bytes = 0;
        friend bool operator==(const UplinkTestProgress&, const UplinkTestProgress&) = default;
    };
    struct UplinkTestCompleted {
        std::uint8_t runner_id = 0;
        TestResult test_result;
        friend bool operator==(const UplinkTestCompleted&, const UplinkTestCompleted&) = default;
    };
    struct RttTcpPingAck {
        std::uint8_t runner_id = 0;
        StreamInfo stream_info;
        friend bool operator==(const RttTcpPingAck&, const RttTcpPingAck&) = default;
    };
    struct RttTcpPingProgress {
        // Pings sent so far, counting from 1.
        std::uint32_t pings_done = 0;
        friend bool operator==(const RttTcpPingProgress&, const RttTcpPingProgress&) = default;
    };
    struct RttTcpPong {
        PongResult pong_result;
        friend bool operator==(const RttTcpPong&, const RttTcpPong&) = default;
    };

    using Variant = std::variant<DownlinkPretestAck, DownlinkPretestCompleted, DownlinkTestAck, DownlinkTestProgress,
                                 DownlinkTestCompleted, UplinkPretestAck, UplinkPretestCompleted, UplinkTestAck,
                                 UplinkTestProgress, UplinkTestCompleted, RttTcpPingAck, RttTcpPingProgress, RttTcpPong>;
    Variant value;

    friend bool operator==(const VarloFeedback&, const VarloFeedback&) = default;
};

// "UplinkPretestAck", "DownlinkPretestCompleted(Ok(12))", "DownlinkTestCompleted(1, Err(\"...\"))".
std::string to_debug_string(const VarloFeedback& feedback);

}  // namespace shared::client
