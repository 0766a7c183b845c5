#include "PingProfile.h"

namespace tervane::platform {

const PingProfile& macOsPingProfile() {
    // A router's name may hold any digit ("r2.example"), and the name is
    // taken as short as possible: a greedy name would swallow the leading
    // digits of a bare address ("from 192.168.1.1:" read as 92.168.1.1).
    static const PingProfile profile{
        "macOS ping",
        "ping -c 1 -W200 -m ",
        "",
        R"(from [a-zA-Z0-9\.\-]*? ?\(?([\d\.]+)\)?:)",
        "Time to live exceeded|Time exceeded: Hop limit",
    };
    return profile;
}

const PingProfile& iputilsPingProfile() {
    // "From" for the reports of routers, "from" for echo replies; an optional
    // name with the address in parentheses; the address ends at ")", ":" or a
    // blank. An IPv6 address must end in a hex digit, so that the colon after
    // it in "from ::1: icmp_seq" is not taken into it.
    static const PingProfile profile{
        "iputils ping",
        "ping -n -c 1 -W 0.2 -t ",
        "",
        R"([Ff]rom (?:[a-zA-Z0-9.\-]+ \()?([0-9.]+|[0-9A-Fa-f:]*[0-9A-Fa-f])\)?:? )",
        "Time to live exceeded|Time exceeded: Hop limit",
    };
    return profile;
}

}  // namespace tervane::platform
