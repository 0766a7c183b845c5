#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "shared/Duration.h"

namespace shared::client {

// Parameters of one TCP round-trip measurement.
struct RttTcpPingParams {
    // The controller sends 0; the runner does not compare it with its own index.
    std::uint8_t runner_id = 0;
    std::uint32_t num_pings = 0;
    Duration ping_interval{};
    // No ping is sent after this much time.
    Duration timebox{};
    // Size of each ping on the wire in bytes.
    std::uint32_t payload_size = 0;

    friend bool operator==(const RttTcpPingParams&, const RttTcpPingParams&) = default;
};

// What the controller tells the runners over the broadcast channel. Each command travels
// with a participant count; only runners whose index is below it act on the command.
struct Command {
    struct DownlinkPretest {
        Duration duration{};
        friend bool operator==(const DownlinkPretest&, const DownlinkPretest&) = default;
    };
    struct DownlinkTest {
        Duration duration{};
        friend bool operator==(const DownlinkTest&, const DownlinkTest&) = default;
    };
    struct UplinkPretest {
        Duration duration{};
        friend bool operator==(const UplinkPretest&, const UplinkPretest&) = default;
    };
    struct UplinkTest {
        Duration duration{};
        friend bool operator==(const UplinkTest&, const UplinkTest&) = default;
    };
    struct RttTcpPing {
        RttTcpPingParams params;
        friend bool operator==(const RttTcpPing&, const RttTcpPing&) = default;
    };
    struct Quit {
        // Absent: every runner ends; present: only the runner with this index.
        std::optional<std::uint8_t> runner_id;

        bool targets(std::uint8_t runner_index) const { return !runner_id || *runner_id == runner_index; }
        friend bool operator==(const Quit&, const Quit&) = default;
    };

    using Variant = std::variant<DownlinkPretest, DownlinkTest, UplinkPretest, UplinkTest, RttTcpPing, Quit>;
    Variant value;

    friend bool operator==(const Command&, const Command&) = default;
};

// Debug forms of log lines: "DownlinkTest(10s)", "Quit(None)",
// "RttTcpPingParams { runner_id: 0, num_pings: 20, ping_interval: 10ms, timebox: 10s, payload_size: 5 }".
std::string to_debug_string(const Command& command);
std::string to_debug_string(const RttTcpPingParams& params);

}  // namespace shared::client
