#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "tasks/BaseTask.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/QosTaskResults.h"

// c-ares stays inside DnsTask.cpp; these are its channel and address list.
struct ares_channeldata;
struct ares_addrinfo;

namespace tervane::measurement_library {

// What the lookup's completion leaves for the test.
struct AddrInfoResult {
    AddrInfoResult() = default;
    ~AddrInfoResult();
    AddrInfoResult(const AddrInfoResult&) = delete;
    AddrInfoResult& operator=(const AddrInfoResult&) = delete;

    bool completed = false;
    int status = -1;  // a c-ares status
    int timeouts = 0;
    ares_addrinfo* addresses = nullptr;  // owned; released with ares_freeaddrinfo
    int64_t completionTime = 0;          // monotonic clock, nanoseconds
};

// The DNS test ("DNS"): resolves "host" with c-ares and reports whether the
// lookup completed, its status, the addresses with their time to live and how
// long it took. "record" "A" asks for IPv4 addresses only, "AAAA" for IPv6
// only, anything else for both. "resolver" ("address" or "address:port",
// "[IPv6]:port", several separated by commas) is the name server asked in
// place of the system's. Needs no QoS control connection and never sets the
// task status.
//
// Liveness: "timeout" bounds the whole lookup: what is still pending then
// completes as cancelled (dns_result_info "OK", dns_result_status
// "UNKNOWN_CODE"). Within it c-ares tries the servers in turn, the first try
// of each given "timeout" (ms after division by 10^6) divided by the number
// of servers, each later round twice as long as the one before.
//
// Threads: doRunTask and getResult on one pool thread, which runs the whole
// lookup, completion included; several tests may run at once, each with its
// own channel. The library's set-up and clean-up (initializeTaskType,
// tearDownTaskType) are serialised by aresMutex.
class DnsTask : public BaseTask {
public:
    static std::mutex aresMutex;

    DnsTask();
    ~DnsTask() override;

    // True for a non-null DnsTaskConfiguration.
    static bool canHandleTestRequest(TaskConfiguration* configuration);
    // A task named "DNS", not run yet, no result, configured with `configuration`.
    static std::unique_ptr<DnsTask> createInstance(TaskConfiguration* configuration);

    // std::runtime_error "Ares library initialization failed".
    void initializeTaskType() override;
    void tearDownTaskType() override;

    // TaskException: no configuration, not a DNS configuration, "could not
    // initialize options", a "resolver" c-ares cannot take; the conversion's
    // error for a "timeout" that is not a number.
    void doRunTask() override;
    // Null before doRunTask has made a result.
    std::unique_ptr<TaskResult> getResult() override;
    bool hasControlServerConnection() const override;

    // The completion handed to ares_getaddrinfo; `argument` is the test's AddrInfoResult.
    static void addrInfoCallback(void* argument, int status, int timeouts, ares_addrinfo* addresses);
    // Runs the channel until nothing is left to wait for or the monotonic
    // clock (ns) reaches `deadlineNs`, when it cancels what is pending;
    // waits with poll over the channel's own sockets (any descriptor number).
    static void performAresTasks(ares_channeldata*& channel,
                                 int64_t deadlineNs = std::numeric_limits<int64_t>::max());
    // The name of the DNS outcome a c-ares status stands for: "NOERROR"
    // (also for a name without addresses of the family asked), "FORMERR",
    // "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"; "UNKNOWN_CODE" for the
    // statuses of c-ares' own failures (time-out, connection refused, ...).
    static std::string statusName(int status);

private:
    std::unique_ptr<DnsTaskResult> result;
    int64_t lookupStartTime = 0;  // monotonic clock, nanoseconds
};

}  // namespace tervane::measurement_library
