// The traceroute test: reading one ping's answer under both ping profiles
// (outputs captured from the desktop's ping and from iputils ping), the walk
// over the TTLs with scripted pings, the refusal of hosts that are no host,
// a real ping over loopback and, where the machine lets a test make network
// namespaces, the real route through two routers.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PingProfile.h"
#include "ToolPath.h"
#include "peers/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/TracerouteTask.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::platform::PingProfile;
using tervane::testing::ChildProcess;
using tervane::testing::TempDir;

namespace {

// ---------------------------------------------------------------- one answer

struct ParseCase {
    const char* name;
    const PingProfile* profile;
    std::string output;  // as the task gets it: lines joined without separator
    std::optional<std::string> host;
    bool ttlExceeded = false;
};

std::ostream& operator<<(std::ostream& out, const ParseCase& c) { return out << c.name; }

const PingProfile& mac = tervane::platform::macOsPingProfile();
const PingProfile& iputils = tervane::platform::iputilsPingProfile();

std::vector<ParseCase> parseCases() {
    return {
        // The desktop's ping.
        {"mac router", &mac,
         "PING 93.184.216.34 (93.184.216.34): 56 data bytes"
         "92 bytes from 10.0.0.1: Time to live exceeded"
         "Vr HL TOS  Len   ID Flg  off TTL Pro  cks      Src      Dst"
         " 4  5  00 5400 1c8b   0 0000  01  01 5b3e 10.0.0.2  93.184.216.34 "
         "--- 93.184.216.34 ping statistics ---"
         "1 packets transmitted, 0 packets received, 100.0% packet loss",
         "10.0.0.1", true},
        {"mac named router", &mac, "36 bytes from gw.local (192.168.1.1): Time to live exceeded", "192.168.1.1", true},
        {"mac router named with digits", &mac, "36 bytes from r2.example (10.1.2.3): Time to live exceeded", "10.1.2.3",
         true},
        {"mac echo reply", &mac,
         "PING 93.184.216.34 (93.184.216.34): 56 data bytes"
         "64 bytes from 93.184.216.34: icmp_seq=0 ttl=56 time=11.2 ms"
         "--- 93.184.216.34 ping statistics ---"
         "1 packets transmitted, 1 packets received, 0.0% packet loss"
         "round-trip min/avg/max/stddev = 11.200/11.200/11.200/0.000 ms",
         "93.184.216.34", false},
        {"mac bare address with leading ones", &mac, "92 bytes from 192.168.1.1: Time to live exceeded",
         "192.168.1.1", true},
        {"mac bare private address", &mac, "92 bytes from 172.16.0.1: Time to live exceeded", "172.16.0.1", true},
        {"mac unreachable", &mac, "92 bytes from 10.0.0.1: Destination Host Unreachable", "10.0.0.1", false},
        {"mac hop limit", &mac, "from 10.0.0.1: Time exceeded: Hop limit", "10.0.0.1", true},
        {"mac no answer", &mac,
         "PING 10.9.9.9 (10.9.9.9): 56 data bytes"
         "--- 10.9.9.9 ping statistics ---"
         "1 packets transmitted, 0 packets received, 100.0% packet loss",
         std::nullopt},
        // iputils ping, captured in a chain of network namespaces.
        {"iputils router", &iputils,
         "PING 10.77.3.2 (10.77.3.2) 56(84) bytes of data."
         "From 10.77.1.1 icmp_seq=1 Time to live exceeded"
         ""
         "--- 10.77.3.2 ping statistics ---"
         "1 packets transmitted, 0 received, +1 errors, 100% packet loss, time 0ms",
         "10.77.1.1", true},
        {"iputils echo reply", &iputils,
         "PING 10.77.3.2 (10.77.3.2) 56(84) bytes of data."
         "64 bytes from 10.77.3.2: icmp_seq=1 ttl=62 time=0.079 ms"
         "--- 10.77.3.2 ping statistics ---"
         "1 packets transmitted, 1 received, 0% packet loss, time 0ms"
         "rtt min/avg/max/mdev = 0.079/0.079/0.079/0.000 ms",
         "10.77.3.2", false},
        {"iputils unreachable", &iputils,
         "PING 10.77.9.9 (10.77.9.9) 56(84) bytes of data."
         "From 10.77.1.1 icmp_seq=1 Destination Net Unreachable"
         "--- 10.77.9.9 ping statistics ---"
         "1 packets transmitted, 0 received, +1 errors, 100% packet loss, time 0ms",
         "10.77.1.1", false},
        {"iputils named echo reply", &iputils,
         "PING localhost (127.0.0.1) 56(84) bytes of data."
         "64 bytes from localhost (127.0.0.1): icmp_seq=1 ttl=64 time=0.027 ms",
         "127.0.0.1", false},
        {"iputils named router", &iputils, "From gw.local (192.168.1.1) icmp_seq=1 Time to live exceeded",
         "192.168.1.1", true},
        {"iputils IPv6 echo reply", &iputils,
         "PING ::1(::1) 56 data bytes"
         "64 bytes from ::1: icmp_seq=1 ttl=64 time=0.044 ms",
         "::1", false},
        {"iputils IPv6 hop limit", &iputils,
         "PING 2001:db8::9(2001:db8::9) 56 data bytes"
         "From 2001:db8::1 icmp_seq=1 Time exceeded: Hop limit",
         "2001:db8::1", true},
        {"iputils no answer", &iputils,
         "PING 10.77.3.2 (10.77.3.2) 56(84) bytes of data."
         "--- 10.77.3.2 ping statistics ---"
         "1 packets transmitted, 0 received, 100% packet loss, time 200ms",
         std::nullopt},
        {"iputils usage error", &iputils, "", std::nullopt},
        // Beyond what a ping prints: nothing past the cap is searched, and
        // an endless name does not reach the pattern whole.
        {"answer past the cap", &iputils,
         std::string(TracerouteTask::maxParsedOutputLength, 'x') + "64 bytes from 10.0.0.1: icmp_seq=1", std::nullopt},
        {"endless name", &mac, "from " + std::string(1000000, 'a'), std::nullopt},
    };
}

class PingAnswer : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PingAnswer, GivesTheAnsweringAddressAndWhetherARouterReported) {
    const auto& c = GetParam();
    TracerouteTask task(*c.profile);
    const auto element = task.parseFromOutput(c.output);
    ASSERT_EQ(element.has_value(), c.host.has_value());
    if (element) {
        EXPECT_EQ(element->host, *c.host);
        EXPECT_EQ(element->ttlExceeded, c.ttlExceeded);
        EXPECT_EQ(element->time, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(BothProfiles, PingAnswer, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(PingProfile, TheBuildPicksIputilsOnLinux) {
    EXPECT_EQ(tervane::platform::systemPingProfile().name, iputils.name);
    EXPECT_EQ(mac.commandPreHopCount, "ping -c 1 -W200 -m ");
    EXPECT_EQ(iputils.commandPreHopCount, "ping -n -c 1 -W 0.2 -t ");
    EXPECT_TRUE(iputils.commandPostHopCount.empty());
}

// ---------------------------------------------------------------- the walk

// A traceroute whose pings are scripted: the output for each TTL, or nothing.
class ScriptedTraceroute : public TracerouteTask {
public:
    explicit ScriptedTraceroute(std::map<uint16_t, std::string> script)
        : TracerouteTask(iputils), script(std::move(script)) {}

    std::optional<std::string> getRouteIp(const std::string& host, uint16_t ttl) override {
        asked.push_back(ttl);
        hosts.push_back(host);
        const auto it = script.find(ttl);
        if (it == script.end()) {
            return std::string("PING x (x) 56(84) bytes of data.--- statistics ---");
        }
        return it->second;
    }

    std::map<uint16_t, std::string> script;
    std::vector<uint16_t> asked;
    std::vector<std::string> hosts;
};

std::string router(const std::string& address) { return "From " + address + " icmp_seq=1 Time to live exceeded"; }
std::string reply(const std::string& address) { return "64 bytes from " + address + ": icmp_seq=1 ttl=62 time=0.1 ms"; }

struct WalkCase {
    const char* name;
    std::string maxHops;
    std::map<uint16_t, std::string> script;
    uint16_t expectedMaxHops;
    std::vector<uint16_t> expectedPings;
    std::vector<std::string> expectedHosts;
};

std::vector<uint16_t> ttls(uint16_t from, uint16_t to) {
    std::vector<uint16_t> out;
    for (uint32_t t = from; t <= to; ++t) out.push_back(static_cast<uint16_t>(t));
    return out;
}

TEST(TracerouteWalk, MaxHopsAndAnswersAsTheyCome) {
    const WalkCase cases[] = {
        {"empty max_hops allows 30", "", {}, 30, ttls(1, 30), {}},
        {"max_hops that is no number allows 30", "abc", {}, 30, ttls(1, 30), {}},
        {"five", "5", {}, 5, ttls(1, 5), {}},
        {"zero runs no ping", "0", {{1, reply("10.0.0.9")}}, 0, {}, {}},
        {"leading blanks and trailing text", " 3x", {}, 3, ttls(1, 3), {}},
        {"low 16 bits", "65537", {}, 1, ttls(1, 1), {}},
        {"too large for an int allows 30", "99999999999", {}, 30, ttls(1, 30), {}},
        {"two routers, then the host", "",
         {{1, router("10.0.1.1")}, {2, router("10.0.2.1")}, {3, reply("10.0.3.2")}, {4, reply("10.0.3.2")}},
         30, ttls(1, 3), {"10.0.1.1", "10.0.2.1", "10.0.3.2"}},
        {"a silent hop is left out", "",
         {{1, router("10.0.1.1")}, {3, reply("10.0.3.2")}}, 30, ttls(1, 3), {"10.0.1.1", "10.0.3.2"}},
        {"unreachable ends the walk", "",
         {{1, router("10.0.1.1")}, {2, "From 10.0.1.1 icmp_seq=1 Destination Host Unreachable"},
          {3, reply("10.0.3.2")}},
         30, ttls(1, 2), {"10.0.1.1", "10.0.1.1"}},
        {"routers to the limit", "4",
         {{1, router("10.0.1.1")}, {2, router("10.0.2.1")}, {3, router("10.0.3.1")}, {4, router("10.0.4.1")},
          {5, reply("10.0.5.2")}},
         4, ttls(1, 4), {"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TracerouteTaskConfiguration configuration;
        configuration.qostest = "TRACEROUTE";
        configuration.qos_test_uid = "41";
        configuration.host = "target.example";
        configuration.max_hops = c.maxHops;
        ScriptedTraceroute task(c.script);
        task.configure(&configuration);
        task.runTask();
        EXPECT_EQ(task.status, TASK_STATUS_OK);
        EXPECT_EQ(task.asked, c.expectedPings);
        for (const auto& host : task.hosts) EXPECT_EQ(host, "target.example");

        const auto result = task.getResult();
        ASSERT_NE(result, nullptr);
        const auto& traceroute = dynamic_cast<const TracerouteTaskResult&>(*result);
        EXPECT_EQ(traceroute.status, "OK");
        EXPECT_EQ(traceroute.objective_id, 41u);
        EXPECT_EQ(traceroute.traceroute_result_status, "OK");
        EXPECT_EQ(traceroute.traceroute_objective_host, "target.example");
        EXPECT_EQ(traceroute.traceroute_objective_max_hops, c.expectedMaxHops);
        EXPECT_FALSE(traceroute.traceroute_result_duration.has_value());
        EXPECT_EQ(traceroute.traceroute_result_hops, c.expectedHosts.size());
        std::vector<std::string> hosts;
        for (const auto& hop : traceroute.traceroute_result_details) hosts.push_back(hop.host);
        EXPECT_EQ(hosts, c.expectedHosts);
    }
}

TEST(TracerouteTask, FactoryShapeAndConfigurationErrors) {
    TracerouteTaskConfiguration configuration;
    configuration.host = "127.0.0.1";
    EXPECT_TRUE(TracerouteTask::canHandleTestRequest(&configuration));
    EXPECT_FALSE(TracerouteTask::canHandleTestRequest(nullptr));
    DnsTaskConfiguration other;
    EXPECT_FALSE(TracerouteTask::canHandleTestRequest(&other));

    auto task = TracerouteTask::createInstance(&configuration);
    EXPECT_EQ(task->name(), "TRACEROUTE");
    EXPECT_EQ(task->status, TASK_STATUS_NOT_RUN);
    EXPECT_EQ(task->configuration, &configuration);
    EXPECT_EQ(task->controlConnection, nullptr);
    EXPECT_FALSE(task->hasControlServerConnection());
    EXPECT_EQ(task->getResult(), nullptr);

    TracerouteTask unconfigured;
    try {
        unconfigured.doRunTask();
        ADD_FAILURE() << "ran without a configuration";
    } catch (const TaskException& e) {
        EXPECT_STREQ(e.what(), "No configuration provided");
    }
    TracerouteTask wrongType;
    wrongType.configure(&other);
    EXPECT_THROW(wrongType.doRunTask(), TaskException);
    EXPECT_EQ(wrongType.getResult(), nullptr);
}

TEST(TracerouteTask, RefusesHostsThatAreNoHostBeforeAnyPing) {
    const TempDir dir;
    const auto marker = dir.path() / "ran";
    const std::string refused[] = {
        "-c 1",      "--help", "-fhost",           "a;touch " + marker.string(), "$(touch " + marker.string() + ")",
        "`touch x`", "a b",    "a|b",              "a\nb",                       "a'b",
        "a\"b",      "a&b",    "host>" + marker.string(), "a\\b",            "*",
    };
    for (const auto& host : refused) {
        SCOPED_TRACE(host);
        TracerouteTaskConfiguration configuration;
        configuration.host = host;
        ScriptedTraceroute task({});
        task.configure(&configuration);
        EXPECT_THROW(task.doRunTask(), TaskException);
        EXPECT_TRUE(task.asked.empty());
        EXPECT_EQ(task.getResult(), nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));

    for (const std::string host : {"example.com", "10.0.0.1", "2001:db8::1", "fe80::1%eth0", "host_1-a.example"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(TracerouteTask::isAcceptableHost(host));
    }
}

TEST(TracerouteTask, TheHostReachesPingAsOneLiteralWord) {
    // A profile whose "ping" prints its arguments one per line shows what the
    // command line hands over, whatever the host holds.
    const TempDir dir;
    const auto marker = dir.path() / "ran";
    PingProfile printing{"printing", "printf '[%s]' ", "post", "(.*)", "x"};
    TracerouteTask task(printing);
    const std::string host = "a b;touch " + marker.string() + " $(touch " + marker.string() + ") 'q' \"d\" `id`";
    const auto output = task.getRouteIp(host, 7);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(*output, "[7][post][" + host + "]");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// ---------------------------------------------------------------- real pings

bool havePing() {
    return tervane::platform::findOnSearchPath("ping", "/usr/bin:/bin:/usr/sbin:/sbin").has_value();
}

TEST(TracerouteTask, RealPingOverLoopbackIsOneHop) {
    if (!havePing()) GTEST_SKIP() << "no ping installed (scripts/install-deps installs iputils-ping)";
    TracerouteTaskConfiguration configuration;
    configuration.qostest = "TRACEROUTE";
    configuration.host = "127.0.0.1";
    configuration.max_hops = "3";
    auto task = TracerouteTask::createInstance(&configuration);
    task->runTask();
    const auto result = task->getResult();
    ASSERT_NE(result, nullptr);
    const auto& traceroute = dynamic_cast<const TracerouteTaskResult&>(*result);
    ASSERT_EQ(traceroute.traceroute_result_details.size(), 1u);
    EXPECT_EQ(traceroute.traceroute_result_details[0].host, "127.0.0.1");
    EXPECT_GT(traceroute.traceroute_result_details[0].time, 0u);
    EXPECT_EQ(traceroute.traceroute_result_hops, 1u);
}

// Four network namespaces of this test (client, two routers, target) joined
// by veth pairs, the routers forwarding; removed again by the destructor, and
// only these. `reason` says why none could be made.
class NamespaceChain {
public:
    NamespaceChain() {
        static std::atomic<int> made{0};
        const std::string base = "vylq" + std::to_string(::getpid()) + "n" + std::to_string(made++);
        for (const char* role : {"c", "r1", "r2", "t"}) {
            names.push_back(base + role);
        }
        if (::geteuid() != 0) {
            reason = "network namespaces need root";
            return;
        }
        if (!tervane::platform::findOnSearchPath("ip", "/usr/sbin:/sbin:/usr/bin:/bin")) {
            reason = "no ip command (iproute2)";
            return;
        }
        for (const auto& name : names) {
            if (!ip({"netns", "add", name})) {
                reason = "ip netns add failed: " + lastOutput;
                return;
            }
            created.push_back(name);
        }
        const auto& [c, r1, r2, t] = std::tie(names[0], names[1], names[2], names[3]);
        const std::vector<std::vector<std::string>> steps = {
            {"-n", c, "link", "set", "lo", "up"},
            {"-n", r1, "link", "set", "lo", "up"},
            {"-n", r2, "link", "set", "lo", "up"},
            {"-n", t, "link", "set", "lo", "up"},
            {"-n", c, "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", r1},
            {"-n", r1, "link", "add", "v2", "type", "veth", "peer", "name", "v3", "netns", r2},
            {"-n", r2, "link", "add", "v4", "type", "veth", "peer", "name", "v5", "netns", t},
            {"-n", c, "addr", "add", "10.77.1.2/24", "dev", "v0"},
            {"-n", r1, "addr", "add", "10.77.1.1/24", "dev", "v1"},
            {"-n", r1, "addr", "add", "10.77.2.1/24", "dev", "v2"},
            {"-n", r2, "addr", "add", "10.77.2.2/24", "dev", "v3"},
            {"-n", r2, "addr", "add", "10.77.3.1/24", "dev", "v4"},
            {"-n", t, "addr", "add", "10.77.3.2/24", "dev", "v5"},
            {"-n", c, "link", "set", "v0", "up"},
            {"-n", r1, "link", "set", "v1", "up"},
            {"-n", r1, "link", "set", "v2", "up"},
            {"-n", r2, "link", "set", "v3", "up"},
            {"-n", r2, "link", "set", "v4", "up"},
            {"-n", t, "link", "set", "v5", "up"},
            {"-n", c, "route", "add", "default", "via", "10.77.1.1"},
            {"-n", r1, "route", "add", "10.77.3.0/24", "via", "10.77.2.2"},
            {"-n", r2, "route", "add", "default", "via", "10.77.2.1"},
            {"-n", t, "route", "add", "default", "via", "10.77.3.1"},
            {"netns", "exec", r1, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
            {"netns", "exec", r2, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
        };
        for (const auto& step : steps) {
            if (!ip(step)) {
                std::string line;
                for (const auto& word : step) line += word + " ";
                reason = "ip " + line + "failed: " + lastOutput;
                return;
            }
        }
        ready = true;
    }

    ~NamespaceChain() {
        for (const auto& name : created) {
            ip({"netns", "del", name});
        }
    }

    // Runs `body` on a thread of its own that has entered the client's
    // namespace; what it starts runs there too. An error text, or nothing.
    std::optional<std::string> inClient(const std::function<void()>& body) const {
        std::optional<std::string> failure;
        std::thread thread([&] {
            const std::string path = "/run/netns/" + names[0];
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                failure = "cannot enter " + path + ": " + std::strerror(errno);
                if (fd >= 0) ::close(fd);
                return;
            }
            ::close(fd);
            body();
        });
        thread.join();
        return failure;
    }

    bool ready = false;
    std::string reason;

private:
    bool ip(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{tervane::platform::findOnSearchPath("ip", "/usr/sbin:/sbin:/usr/bin:/bin").value()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildProcess child(argv, dir.path() / "ip.log");
        const auto bound = std::chrono::steady_clock::now() + 10s;
        while (child.running() && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(5ms);
        }
        child.stop();
        std::ifstream in(dir.path() / "ip.log");
        std::stringstream text;
        text << in.rdbuf();
        lastOutput = text.str();
        std::filesystem::remove(dir.path() / "ip.log");
        return child.exitStatus() == 0;
    }

    TempDir dir;
    std::vector<std::string> names;
    std::vector<std::string> created;
    std::string lastOutput;
};

TEST(TracerouteTask, TracesTheRouteThroughTwoRoutersOfItsOwnNamespaces) {
    if (!havePing()) GTEST_SKIP() << "no ping installed (scripts/install-deps installs iputils-ping)";
    NamespaceChain chain;
    if (!chain.ready) GTEST_SKIP() << "no network namespaces here: " << chain.reason;

    TracerouteTaskConfiguration configuration;
    configuration.qostest = "TRACEROUTE";
    configuration.qos_test_uid = "42";
    configuration.host = "10.77.3.2";
    configuration.max_hops = "6";
    auto task = TracerouteTask::createInstance(&configuration);
    const auto started = std::chrono::steady_clock::now();
    const auto failure = chain.inClient([&] { task->runTask(); });
    ASSERT_FALSE(failure.has_value()) << *failure;
    EXPECT_LT(std::chrono::steady_clock::now() - started, tervane::testing::scaled(20s));

    const auto result = task->getResult();
    ASSERT_NE(result, nullptr);
    const auto& traceroute = dynamic_cast<const TracerouteTaskResult&>(*result);
    std::vector<std::string> hosts;
    for (const auto& hop : traceroute.traceroute_result_details) hosts.push_back(hop.host);
    EXPECT_EQ(hosts, (std::vector<std::string>{"10.77.1.1", "10.77.2.2", "10.77.3.2"}));
    EXPECT_EQ(traceroute.traceroute_result_hops, 3u);
    EXPECT_EQ(traceroute.traceroute_objective_max_hops, 6u);
    EXPECT_EQ(traceroute.status, "OK");
}

}  // namespace
