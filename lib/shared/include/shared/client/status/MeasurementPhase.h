#pragma once

#include <cstdint>
#include <string_view>

namespace shared::client::status {

// The phase a progress record belongs to. The numbers cross the flat library interface and
// are read by the speed-test task, so they must not change. The phases run in the order 1..6;
// no progress record of the client carries Init.
enum class MeasurementPhase : std::uint8_t {
    Init = 0,
    DownlinkPretest = 1,
    RttTcp = 2,
    RttUdp = 3,
    DownlinkTest = 4,
    UplinkPretest = 5,
    UplinkTest = 6,
};

// "init", "downlink pretest", "RTT TCP", ...; a number outside 0..6 reads as "init".
std::string_view to_string(MeasurementPhase phase);

}  // namespace shared::client::status
