#include "tasks/DnsTask.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>

namespace tervane::measurement_library {

std::mutex DnsTask::aresMutex;

namespace {

int64_t monotonicNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct ChannelGuard {
    ares_channel channel = nullptr;
    ~ChannelGuard() { reset(); }
    void reset() {
        if (channel != nullptr) {
            ares_destroy(channel);
            channel = nullptr;
        }
    }
};

// Far beyond any test; keeps the deadline from overflowing the clock.
constexpr int64_t longestWaitNs = int64_t{365} * 24 * 3600 * 1000000000;

// The wait that ares_timeout gives, in whole milliseconds rounded up so that
// the loop does not spin on a wait shorter than a millisecond, and no longer
// than what is left until the deadline (rounded up as well).
int pollWaitMs(ares_channel channel, int64_t leftNs) {
    timeval longest{1, 0};
    timeval wait{};
    const timeval* given = ares_timeout(channel, &longest, &wait);
    const int64_t ms = int64_t{given->tv_sec} * 1000 + (given->tv_usec + 999) / 1000;
    const int64_t leftMs = (leftNs + 999999) / 1000000;
    return static_cast<int>(std::min<int64_t>({ms, leftMs, 1000}));
}

// The number of name servers the channel asks.
int serverCount(ares_channel channel) {
    ares_addr_node* servers = nullptr;
    if (ares_get_servers(channel, &servers) != ARES_SUCCESS) {
        return 1;
    }
    int count = 0;
    for (const ares_addr_node* node = servers; node != nullptr; node = node->next) {
        ++count;
    }
    ares_free_data(servers);
    return std::max(count, 1);
}

bool isPort(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

// One server as c-ares takes it: "IPv4", "IPv4:port", "IPv6", "[IPv6]",
// "[IPv6]:port".
bool isServer(const std::string& entry) {
    in6_addr address6{};
    in_addr address4{};
    if (!entry.empty() && entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string::npos ||
            inet_pton(AF_INET6, entry.substr(1, close - 1).c_str(), &address6) != 1) {
            return false;
        }
        const std::string rest = entry.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
    }
    if (inet_pton(AF_INET6, entry.c_str(), &address6) == 1) {
        return true;
    }
    const auto colon = entry.find(':');
    if (inet_pton(AF_INET, entry.substr(0, colon).c_str(), &address4) != 1) {
        return false;
    }
    return colon == std::string::npos || isPort(entry.substr(colon + 1));
}

// c-ares reads its server list leniently ("1.2.3.4.5" becomes 1.2.3.4, a
// port above 65535 wraps), which would send the lookup to a server nobody
// configured; every entry is checked here first.
bool isServerList(const std::string& text) {
    std::size_t begin = 0;
    while (true) {
        const auto comma = text.find(',', begin);
        if (!isServer(text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin))) {
            return false;
        }
        if (comma == std::string::npos) {
            return true;
        }
        begin = comma + 1;
    }
}

}  // namespace

AddrInfoResult::~AddrInfoResult() {
    if (addresses != nullptr) {
        ares_freeaddrinfo(addresses);
    }
}

DnsTask::DnsTask() : BaseTask("DNS") {}

DnsTask::~DnsTask() = default;

bool DnsTask::canHandleTestRequest(TaskConfiguration* configuration) {
    return dynamic_cast<DnsTaskConfiguration*>(configuration) != nullptr;
}

std::unique_ptr<DnsTask> DnsTask::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<DnsTask>();
    task->configure(configuration);
    return task;
}

bool DnsTask::hasControlServerConnection() const { return false; }

void DnsTask::initializeTaskType() {
    std::lock_guard lock(aresMutex);
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
        throw std::runtime_error("Ares library initialization failed");
    }
}

void DnsTask::tearDownTaskType() {
    std::lock_guard lock(aresMutex);
    ares_library_cleanup();
}

std::string DnsTask::statusName(int status) {
    // c-ares reports the answer's RCODE as a status of its own numbering.
    switch (status) {
        case ARES_SUCCESS:
        case ARES_ENODATA:
            return "NOERROR";
        case ARES_EFORMERR:
            return "FORMERR";
        case ARES_ESERVFAIL:
            return "SERVFAIL";
        case ARES_ENOTFOUND:
            return "NXDOMAIN";
        case ARES_ENOTIMP:
            return "NOTIMP";
        case ARES_EREFUSED:
            return "REFUSED";
        default:
            return "UNKNOWN_CODE";
    }
}

void DnsTask::addrInfoCallback(void* argument, int status, int timeouts, ares_addrinfo* addresses) {
    const int64_t now = monotonicNowNs();
    auto* lookup = static_cast<AddrInfoResult*>(argument);
    lookup->completed = true;
    lookup->status = status;
    lookup->timeouts = timeouts;
    if (lookup->addresses != nullptr) {
        ares_freeaddrinfo(lookup->addresses);
    }
    lookup->addresses = addresses;
    lookup->completionTime = now;
}

void DnsTask::performAresTasks(ares_channeldata*& channel, int64_t deadlineNs) {
    while (true) {
        std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
        const int bits = ares_getsock(channel, sockets.data(), static_cast<int>(sockets.size()));
        std::array<pollfd, ARES_GETSOCK_MAXNUM> waits{};
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) {
                events |= POLLIN;
            }
            if (ARES_GETSOCK_WRITABLE(bits, i)) {
                events |= POLLOUT;
            }
            if (events != 0) {
                waits[count++] = pollfd{sockets[static_cast<std::size_t>(i)], events, 0};
            }
        }
        if (count == 0) {
            return;
        }
        const int64_t leftNs = deadlineNs - monotonicNowNs();
        if (leftNs <= 0) {
            // Completes what is still pending (ARES_ECANCELLED), now.
            ares_cancel(channel);
            return;
        }
        const int ready = ::poll(waits.data(), count, pollWaitMs(channel, leftNs));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (ready == 0) {
            // Lets c-ares act on its time-outs.
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            const short seen = waits[i].revents;
            const bool failed = (seen & (POLLERR | POLLHUP | POLLNVAL)) != 0;
            const ares_socket_t readable = (seen & POLLIN) != 0 || failed ? waits[i].fd : ARES_SOCKET_BAD;
            const ares_socket_t writable = (seen & POLLOUT) != 0 || failed ? waits[i].fd : ARES_SOCKET_BAD;
            if (readable != ARES_SOCKET_BAD || writable != ARES_SOCKET_BAD) {
                ares_process_fd(channel, readable, writable);
            }
        }
    }
}

void DnsTask::doRunTask() {
    if (configuration == nullptr) {
        throw TaskException("No configuration provided");
    }
    const auto* dns = dynamic_cast<const DnsTaskConfiguration*>(configuration);
    if (dns == nullptr) {
        throw TaskException("Configuration is not a DNS Task configuration");
    }

    const int64_t timeoutNs = std::stoll(dns->timeout, nullptr, 10);
    const int64_t timeoutMs = timeoutNs / 1000000;

    // Declared before the channel, so that the channel (whose destruction
    // completes a pending lookup) goes first.
    AddrInfoResult lookup;
    ChannelGuard guard;
    const auto openChannel = [&](int64_t tryMs) {
        ares_options options{};
        options.timeout = static_cast<int>(
            std::clamp<int64_t>(tryMs, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        if (const int rc = ares_init_options(&guard.channel, &options, ARES_OPT_TIMEOUTMS); rc != ARES_SUCCESS) {
            guard.channel = nullptr;
            std::printf("ares_init_options: %s\n", ares_strerror(rc));
            throw TaskException("could not initialize options");
        }
        if (dns->resolver && !dns->resolver->empty()) {
            if (!isServerList(*dns->resolver) ||
                ares_set_servers_ports_csv(guard.channel, dns->resolver->c_str()) != ARES_SUCCESS) {
                throw TaskException("Resolver is not an address c-ares can ask: " + *dns->resolver);
            }
        }
    };
    openChannel(timeoutMs);
    // The whole lookup ends with the test's time-out (c-ares would go on
    // trying, each round twice as long as the one before, up to 15 times the
    // time-out). So that a silent server does not take all of it, each server
    // gets its share for its first try.
    if (const int servers = serverCount(guard.channel); servers > 1 && timeoutMs > 0) {
        guard.reset();
        openChannel(std::max<int64_t>(timeoutMs / servers, 1));
    }

    ares_addrinfo_hints hints{};
    hints.ai_flags = 0;
    hints.ai_socktype = 0;
    hints.ai_protocol = 0;
    if (dns->record && *dns->record == "A") {
        hints.ai_family = AF_INET;
    } else if (dns->record && *dns->record == "AAAA") {
        hints.ai_family = AF_INET6;
    } else {
        hints.ai_family = AF_UNSPEC;
    }

    lookupStartTime = monotonicNowNs();
    ares_getaddrinfo(guard.channel, dns->host.c_str(), nullptr, &hints, &DnsTask::addrInfoCallback, &lookup);
    performAresTasks(guard.channel, lookupStartTime + std::clamp<int64_t>(timeoutNs, 0, longestWaitNs));

    result = std::make_unique<DnsTaskResult>();
    if (!lookup.completed) {
        result->dns_result_info = "ERROR";
        return;
    }
    result->dns_result_info = "OK";
    result->dns_result_duration = static_cast<uint64_t>(lookup.completionTime - lookupStartTime);
    result->dns_result_status = statusName(lookup.status);
    if (lookup.addresses == nullptr) {
        return;
    }
    for (const ares_addrinfo_node* node = lookup.addresses->nodes; node != nullptr; node = node->ai_next) {
        const void* address = nullptr;
        if (node->ai_family == AF_INET) {
            address = &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr;
        } else if (node->ai_family == AF_INET6) {
            address = &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr;
        }
        std::array<char, 512> text{};
        if (address == nullptr || inet_ntop(node->ai_family, address, text.data(), text.size()) == nullptr) {
            continue;
        }
        DnsEntry entry;
        entry.dns_result_address = text.data();
        entry.dns_result_ttl = static_cast<uint32_t>(node->ai_ttl);
        result->dns_result_entries.push_back(std::move(entry));
        ++result->dns_result_entries_found;
    }
}

std::unique_ptr<TaskResult> DnsTask::getResult() {
    if (!result) {
        return nullptr;
    }
    auto copy = std::make_unique<DnsTaskResult>(*result);
    fillBaseResult(copy.get());
    if (const auto* dns = dynamic_cast<const DnsTaskConfiguration*>(configuration)) {
        copy->dns_objective_host = dns->host;
        copy->dns_objective_dns_record = dns->record;
        copy->dns_objective_resolver = dns->resolver;
    }
    return copy;
}

}  // namespace tervane::measurement_library
