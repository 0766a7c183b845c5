#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "PingProfile.h"
#include "tasks/BaseTask.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/QosTaskResults.h"

namespace tervane::measurement_library {

// The traceroute test ("TRACEROUTE"): for each TTL from 1 up to "max_hops"
// (30 when empty or not a number) runs the system's `ping` once with that TTL
// and records which address answered; stops at the first answer that is not
// a router's report of an exceeded TTL. Hops without an answer are left out.
// Needs no QoS control connection and never sets the task status.
//
// How `ping` is asked and read is the platform's ping profile (the desktop's
// BSD ping or iputils ping), chosen by the build; a test may give another.
// The host reaches `ping` as one literal shell word and must look like a
// host name or address (letters, digits, ".", "-", ":", "_", "%", not
// beginning with "-"), so that it can be neither shell code nor an option.
//
// Liveness: at most max_hops runs of `ping`, one after the other, each ended
// by CommandLineHelper's default time-out (5 s); normally each takes at most
// the profile's answer wait (200 ms).
//
// Threads: doRunTask and getResult on one pool thread; tasks share nothing.
class TracerouteTask : public BaseTask {
public:
    // Output beyond this many bytes is not searched: one ping prints a few
    // hundred, and the regular-expression engine recurses once per character
    // of a match, so an endless line must not reach it.
    static constexpr std::size_t maxParsedOutputLength = 4096;
    static constexpr uint16_t defaultMaxHops = 30;

    explicit TracerouteTask(tervane::platform::PingProfile profile = tervane::platform::systemPingProfile());
    ~TracerouteTask() override;

    // True for a non-null TracerouteTaskConfiguration.
    static bool canHandleTestRequest(TaskConfiguration* configuration);
    // A task named "TRACEROUTE", not run yet, no result, configured with `configuration`.
    static std::unique_ptr<TracerouteTask> createInstance(TaskConfiguration* configuration);

    // TaskException: no configuration, not a traceroute configuration, a host
    // that is no host name or address.
    void doRunTask() override;
    // Null before doRunTask has made a result.
    std::unique_ptr<TaskResult> getResult() override;
    bool hasControlServerConnection() const override;

    // One hop: the parsed answer of one ping, with how long that ping took.
    std::optional<PathElement> getNextElement(const std::string& host, uint16_t ttl);
    // The output of one ping with that TTL, lines joined without separator;
    // nothing when it printed nothing, failed or ran out of time.
    virtual std::optional<std::string> getRouteIp(const std::string& host, uint16_t ttl);
    // The answering address and whether a router reported the TTL exceeded;
    // time 0. Nothing when no address is found.
    std::optional<PathElement> parseFromOutput(const std::string& output) const;

    // Whether `host` may be handed to ping (see above).
    static bool isAcceptableHost(const std::string& host);

    const tervane::platform::PingProfile& pingProfile() const { return profile; }

private:
    tervane::platform::PingProfile profile;
    std::regex hostPattern;
    std::regex ttlExceededPattern;
    std::unique_ptr<TracerouteTaskResult> result;
};

}  // namespace tervane::measurement_library
