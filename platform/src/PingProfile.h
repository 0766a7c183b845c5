#pragma once

#include <string>

// How the traceroute test asks the system's `ping` for one echo request with
// a given time-to-live, and how it reads the answer. The command is built as
// commandPreHopCount + TTL + " " + commandPostHopCount + " " + host; the
// first group of hostRegex is the address that answered; isLastRegex found
// anywhere in the output means a router on the way reported the TTL exceeded.
// The patterns are ECMAScript regular expressions without flags.
namespace tervane::platform {

struct PingProfile {
    std::string name;  // for test traces and logs
    std::string commandPreHopCount;
    std::string commandPostHopCount;
    std::string hostRegex;
    std::string isLastRegex;
};

// The desktop's BSD ping: -W in milliseconds, -m for the TTL; answers read
// "36 bytes from gw.local (192.168.1.1): Time to live exceeded".
const PingProfile& macOsPingProfile();

// iputils ping (Linux): -W in seconds (fractions allowed), -t for the TTL, -n
// so that no answering router's address is looked up by name; answers read
// "From 10.0.1.1 icmp_seq=1 Time to live exceeded" and
// "64 bytes from 10.0.3.2: icmp_seq=1 ttl=62 time=0.079 ms", IPv4 or IPv6.
const PingProfile& iputilsPingProfile();

// The profile of the system this build runs on (chosen by the build).
const PingProfile& systemPingProfile();

}  // namespace tervane::platform
