// The DNS test against a dnsmasq that the test starts on a loopback port with
// records of its own, named as the test's "resolver" (never the machine's
// name servers): addresses of both families and of one, an alias, a name that
// does not exist, a name outside the server's domain, a server that never
// answers, descriptor numbers beyond what select() can wait for, and several
// tests at once.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/DnsmasqPeer.h"
#include "support/TimeFactor.h"
#include "tasks/DnsTask.h"
#include "tasks/QosTaskConfigurations.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::DnsmasqPeer;
using tervane::testing::SilentUdpServer;

namespace {

// c-ares appends the machine's search domains to a name that does not exist
// and reports the last answer; dnsmasq refuses those names, which would hide
// its NXDOMAIN on a machine with a search list. LOCALDOMAIN is c-ares' own
// override of that list.
class NoSearchDomains : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("LOCALDOMAIN", "", 1); }
};
const auto* const noSearch = ::testing::AddGlobalTestEnvironment(new NoSearchDomains);

DnsmasqPeer::Options recordsOfTheTest() {
    DnsmasqPeer::Options options;
    options.hosts.push_back({"www.qos.test", {"192.0.2.10", "192.0.2.11", "2001:db8::1"}, 120});
    options.hosts.push_back({"v4only.qos.test", {"192.0.2.30"}, 60});
    options.cnames.push_back({"alias.qos.test", "www.qos.test"});
    return options;
}

std::unique_ptr<DnsTaskConfiguration> configurationFor(const std::string& host, std::optional<std::string> record,
                                                       std::optional<std::string> resolver,
                                                       const std::string& timeout = "2000000000") {
    auto configuration = std::make_unique<DnsTaskConfiguration>();
    configuration->qostest = "DNS";
    configuration->qos_test_uid = "81";
    configuration->host = host;
    configuration->record = std::move(record);
    configuration->resolver = std::move(resolver);
    configuration->timeout = timeout;
    return configuration;
}

struct Lookup {
    std::unique_ptr<TaskResult> result;
    int32_t status = TASK_STATUS_NOT_RUN;
    std::chrono::steady_clock::duration took{};
};

Lookup lookUp(DnsTaskConfiguration& configuration) {
    auto task = DnsTask::createInstance(&configuration);
    task->initializeTaskType();
    const auto started = std::chrono::steady_clock::now();
    task->runTask();
    Lookup lookup;
    lookup.took = std::chrono::steady_clock::now() - started;
    lookup.status = task->status;
    lookup.result = task->getResult();
    task->tearDownTaskType();
    return lookup;
}

const DnsTaskResult& asDns(const std::unique_ptr<TaskResult>& result) {
    return dynamic_cast<const DnsTaskResult&>(*result);
}

std::multiset<std::string> addressesOf(const DnsTaskResult& dns) {
    std::multiset<std::string> out;
    for (const auto& entry : dns.dns_result_entries) out.insert(entry.dns_result_address);
    return out;
}

TEST(DnsTask, OutcomesAgainstDnsmasq) {
    if (const auto reason = DnsmasqPeer::unavailableReason()) GTEST_SKIP() << *reason;
    DnsmasqPeer dns(recordsOfTheTest());

    struct Case {
        const char* name;
        std::string host;
        std::optional<std::string> record;
        std::string status;
        std::multiset<std::string> addresses;
        std::optional<uint64_t> ttl;  // of every entry
    };
    const Case cases[] = {
        {"both families", "www.qos.test", std::nullopt, "NOERROR", {"192.0.2.10", "192.0.2.11", "2001:db8::1"}, 120},
        {"IPv4 only", "www.qos.test", "A", "NOERROR", {"192.0.2.10", "192.0.2.11"}, 120},
        {"record in lower case asks for both", "www.qos.test", "a", "NOERROR",
         {"192.0.2.10", "192.0.2.11", "2001:db8::1"}, 120},
        {"IPv6 only", "www.qos.test", "AAAA", "NOERROR", {"2001:db8::1"}, 120},
        {"through an alias", "alias.qos.test", "A", "NOERROR", {"192.0.2.10", "192.0.2.11"}, std::nullopt},
        {"other TTL", "v4only.qos.test", std::nullopt, "NOERROR", {"192.0.2.30"}, 60},
        // The name exists, with no address of the family asked: the answer
        // was NOERROR, not a malformed query.
        {"no address of the family", "v4only.qos.test", "AAAA", "NOERROR", {}, std::nullopt},
        {"name that does not exist", "missing.qos.test", std::nullopt, "NXDOMAIN", {}, std::nullopt},
        // dnsmasq refuses what lies outside its domain; c-ares gives up on a
        // refusing server as on one it cannot reach.
        {"refused", "www.example.org", std::nullopt, "UNKNOWN_CODE", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = configurationFor(c.host, c.record, dns.server());
        const auto lookup = lookUp(*configuration);
        EXPECT_EQ(lookup.status, TASK_STATUS_OK);
        ASSERT_NE(lookup.result, nullptr);
        const auto& result = asDns(lookup.result);
        EXPECT_EQ(result.status, "OK");
        EXPECT_EQ(result.objective_id, 81u);
        EXPECT_EQ(result.dns_objective_host, c.host);
        EXPECT_EQ(result.dns_objective_dns_record, c.record);
        EXPECT_EQ(result.dns_objective_resolver, dns.server());
        EXPECT_EQ(result.dns_result_info, "OK");
        EXPECT_EQ(result.dns_result_status, c.status);
        ASSERT_TRUE(result.dns_result_duration.has_value());
        EXPECT_GT(*result.dns_result_duration, 0u);
        EXPECT_LT(*result.dns_result_duration, 2000000000u);
        EXPECT_EQ(addressesOf(result), c.addresses);
        EXPECT_EQ(result.dns_result_entries_found, c.addresses.size());
        for (const auto& entry : result.dns_result_entries) {
            if (c.ttl) {
                EXPECT_EQ(entry.dns_result_ttl, *c.ttl) << entry.dns_result_address;
            }
        }
    }
    // Every name went to the test's own server.
    const auto log = dns.log();
    for (const char* name : {"www.qos.test", "alias.qos.test", "missing.qos.test", "www.example.org"}) {
        EXPECT_NE(log.find(name), std::string::npos) << name << "\n" << log;
    }
}

TEST(DnsTask, ServerThatNeverAnswersEndsInItsTimeOut) {
    SilentUdpServer silent;
    SilentUdpServer alsoSilent;
    struct Case {
        const char* name;
        std::string timeout;
        std::string resolver;
    };
    // Left to itself, c-ares would try four rounds, each twice as long as the
    // one before: 15 times the time-out (4.5 s for 300 ms).
    for (const Case& c : {Case{"300 ms", "300000000", silent.server()},
                          Case{"300 ms over two servers", "300000000", silent.server() + "," + alsoSilent.server()},
                          Case{"1999999 ns is 1 ms", "1999999", silent.server()}}) {
        SCOPED_TRACE(c.name);
        auto configuration = configurationFor("www.qos.test", std::nullopt, c.resolver, c.timeout);
        const auto lookup = lookUp(*configuration);
        EXPECT_EQ(lookup.status, TASK_STATUS_OK);
        const std::chrono::nanoseconds timeout(std::stoll(c.timeout));
        EXPECT_GE(lookup.took, timeout);
        EXPECT_LT(lookup.took, timeout + tervane::testing::scaled(400ms));
        // A second round of c-ares would take twice the time-out more; that is no room.
        if (timeout >= 100ms) {
            EXPECT_LT(lookup.took, 3 * timeout) << "the lookup went on past its time-out";
        }
        ASSERT_NE(lookup.result, nullptr);
        const auto& result = asDns(lookup.result);
        EXPECT_EQ(result.dns_result_info, "OK");
        EXPECT_EQ(result.dns_result_status, "UNKNOWN_CODE");
        EXPECT_TRUE(result.dns_result_entries.empty());
        EXPECT_EQ(result.dns_result_entries_found, 0u);
        ASSERT_TRUE(result.dns_result_duration);
        EXPECT_GE(*result.dns_result_duration, static_cast<std::uint64_t>(timeout.count()));
    }
}

TEST(DnsTask, ResolverListIsAskedInItsOrder) {
    if (const auto reason = DnsmasqPeer::unavailableReason()) GTEST_SKIP() << *reason;
    DnsmasqPeer dns(recordsOfTheTest());
    SilentUdpServer silent;
    // Each of the two servers has half of the time-out for its first try: the time-out is room
    // for dnsmasq to answer in, so it grows on a loaded machine, and the checks follow it.
    const std::chrono::nanoseconds timeout = tervane::testing::scaled(std::chrono::nanoseconds(2s));
    auto configuration = configurationFor("www.qos.test", "AAAA", silent.server() + "," + dns.server(),
                                          std::to_string(timeout.count()));
    const auto lookup = lookUp(*configuration);
    ASSERT_NE(lookup.result, nullptr);
    const auto& result = asDns(lookup.result);
    EXPECT_EQ(result.dns_result_status, "NOERROR");
    EXPECT_EQ(addressesOf(result), std::multiset<std::string>{"2001:db8::1"});
    EXPECT_GE(*result.dns_result_duration, static_cast<std::uint64_t>(timeout.count() / 2)) << "the silent server first";
    EXPECT_LT(*result.dns_result_duration, static_cast<std::uint64_t>(timeout.count())) << "within the time-out";
}

TEST(DnsTask, ResolverThatIsNoAddressIsRefused) {
    // Read leniently, some of these would name a server nobody configured
    // (1.2.3.4, or port 34463 for 99999); none is ever asked.
    for (const std::string resolver :
         {"dns.example", "127.0.0.1:port", "127.0.0.1.5", "127.0.0.1:99999", "127.0.0.1:0", "127.0.0.1:", "[::1",
          "[::1]x", "::1]:53", "127.0.0.1,", ",127.0.0.1", "127.0.0.1 ", "300.1.1.1"}) {
        SCOPED_TRACE(resolver);
        auto configuration = configurationFor("www.qos.test", std::nullopt, resolver);
        auto task = DnsTask::createInstance(configuration.get());
        EXPECT_THROW(task->doRunTask(), TaskException);
        EXPECT_EQ(task->getResult(), nullptr);
    }
}

TEST(DnsTask, WaitsOnDescriptorsAboveWhatSelectTakes) {
    if (const auto reason = DnsmasqPeer::unavailableReason()) GTEST_SKIP() << *reason;
    DnsmasqPeer dns(recordsOfTheTest());
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit original = limit;
    constexpr rlim_t wanted = 2 * FD_SETSIZE;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
        if (limit.rlim_cur < wanted || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            GTEST_SKIP() << "cannot open more than " << FD_SETSIZE << " descriptors here";
        }
    }
    // Fill the low numbers, so that c-ares' socket lands above FD_SETSIZE.
    std::vector<int> fillers;
    while (fillers.empty() || fillers.back() < static_cast<int>(FD_SETSIZE) + 8) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
    }
    auto configuration = configurationFor("www.qos.test", "A", dns.server());
    const auto lookup = lookUp(*configuration);
    for (const int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &original);

    ASSERT_NE(lookup.result, nullptr);
    const auto& result = asDns(lookup.result);
    EXPECT_EQ(result.dns_result_status, "NOERROR");
    EXPECT_EQ(addressesOf(result), (std::multiset<std::string>{"192.0.2.10", "192.0.2.11"}));
}

TEST(DnsTask, SeveralTestsAtOnceEachWithItsOwnChannel) {
    if (const auto reason = DnsmasqPeer::unavailableReason()) GTEST_SKIP() << *reason;
    DnsmasqPeer dns(recordsOfTheTest());
    DnsTask first;
    first.initializeTaskType();
    const std::vector<std::string> hosts = {"www.qos.test", "v4only.qos.test", "missing.qos.test", "alias.qos.test",
                                            "www.qos.test", "v4only.qos.test"};
    std::vector<std::unique_ptr<DnsTaskConfiguration>> configurations;
    std::vector<std::unique_ptr<DnsTask>> tasks;
    for (const auto& host : hosts) {
        configurations.push_back(configurationFor(host, "A", dns.server()));
        tasks.push_back(DnsTask::createInstance(configurations.back().get()));
    }
    std::vector<std::thread> threads;
    for (auto& task : tasks) {
        threads.emplace_back([&task] { task->runTask(); });
    }
    for (auto& thread : threads) thread.join();
    first.tearDownTaskType();

    const std::vector<std::size_t> expected = {2, 1, 0, 2, 2, 1};
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        SCOPED_TRACE(hosts[i]);
        const auto result = tasks[i]->getResult();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(asDns(result).dns_result_entries_found, expected[i]);
        EXPECT_EQ(asDns(result).dns_result_status, hosts[i] == "missing.qos.test" ? "NXDOMAIN" : "NOERROR");
    }
}

TEST(DnsTask, StatusNamesOfTheCaresStatuses) {
    const std::pair<int, const char*> names[] = {
        {0, "NOERROR"},  {1, "NOERROR"},       {2, "FORMERR"},       {3, "SERVFAIL"},
        {4, "NXDOMAIN"}, {5, "NOTIMP"},        {6, "REFUSED"},       {7, "UNKNOWN_CODE"},
        {11, "UNKNOWN_CODE"}, {12, "UNKNOWN_CODE"}, {-1, "UNKNOWN_CODE"},
    };
    for (const auto& [status, name] : names) {
        EXPECT_EQ(DnsTask::statusName(status), name) << status;
    }
}

TEST(DnsTask, FactoryShapeAndConfigurationErrors) {
    DnsTaskConfiguration configuration;
    EXPECT_TRUE(DnsTask::canHandleTestRequest(&configuration));
    EXPECT_FALSE(DnsTask::canHandleTestRequest(nullptr));
    HttpProxyTaskConfiguration other;
    EXPECT_FALSE(DnsTask::canHandleTestRequest(&other));
    auto task = DnsTask::createInstance(&configuration);
    EXPECT_EQ(task->name(), "DNS");
    EXPECT_EQ(task->status, TASK_STATUS_NOT_RUN);
    EXPECT_FALSE(task->hasControlServerConnection());
    EXPECT_EQ(task->getResult(), nullptr);

    DnsTask unconfigured;
    try {
        unconfigured.doRunTask();
        ADD_FAILURE() << "ran";
    } catch (const TaskException& e) {
        EXPECT_STREQ(e.what(), "No configuration provided");
    }
    DnsTask wrongType;
    wrongType.configure(&other);
    EXPECT_THROW(wrongType.doRunTask(), TaskException);
    auto badTimeout = configurationFor("www.qos.test", std::nullopt, std::nullopt, "soon");
    auto timed = DnsTask::createInstance(badTimeout.get());
    EXPECT_THROW(timed->doRunTask(), std::invalid_argument);
    EXPECT_EQ(timed->getResult(), nullptr);
}

}  // namespace
