#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform_system/SystemRoots.h"
#include "service/SysInfoCollector.h"
#include "service/SystemInformationService.h"
#include "service/system/MacOSSystemInformationService.h"
#include "support/FakeSystemTree.h"
#include "support/RecordingChannel.h"
#include "support/TimeFactor.h"

using namespace std::chrono_literals;
using tervane::measurement_library::InformationCallback;
using tervane::measurement_library::MacOSSystemInformationService;
using tervane::measurement_library::SysInfoCollector;
using tervane::measurement_library::SystemInformationService;
using tervane::platform::SystemRoots;
using tervane::testing::FakeSystemTree;
using tervane::testing::ScopedLogCapture;
using Ticks = FakeSystemTree::Ticks;

namespace {

// The value is a NaN, which prints as "nan" or "-nan" depending on its sign bit.
bool isNotFiniteLine(const std::string& text) {
    return text == "\n\n\n\nIS NOT FINITE: nan ; returning nullopt\n\n\n\n" ||
           text == "\n\n\n\nIS NOT FINITE: -nan ; returning nullopt\n\n\n\n";
}

bool loggedNotFinite(const tervane::testing::RecordingChannel& channel) {
    for (const auto& m : channel.messages()) {
        if (isNotFiniteLine(m.getText()) && m.getPriority() == Poco::Message::PRIO_INFORMATION) return true;
    }
    return false;
}

// Records the sampler's records with their arrival times.
class SampleLog {
public:
    MacOSSystemInformationService::Callback callback() {
        return [this](std::shared_ptr<InformationCallback> record) {
            std::lock_guard lock(mutex_);
            records_.push_back({std::move(record), std::chrono::steady_clock::now()});
            arrived_.notify_all();
        };
    }

    bool waitFor(size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, tervane::testing::scaled(limit), [&] { return records_.size() >= count; });
    }

    struct Entry {
        std::shared_ptr<InformationCallback> record;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Entry> records_;
};

// ---------------------------------------------------------------- CPU

struct CpuCase {
    const char* name;
    std::vector<Ticks> before;
    std::vector<Ticks> after;
    std::optional<float> first;   // since boot
    std::optional<float> second;  // over the interval
};
void PrintTo(const CpuCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class CpuUsage : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuUsage, SharesOfBusyTicksAveragedOverProcessors) {
    const auto& c = GetParam();
    FakeSystemTree tree;
    ScopedLogCapture log("MacOSSystemInformationService");
    MacOSSystemInformationService sampler;

    tree.writeStat(c.before);
    auto first = sampler.getCpuUsage();
    tree.writeStat(c.after);
    auto second = sampler.getCpuUsage();

    ASSERT_EQ(first.has_value(), c.first.has_value());
    if (c.first) {
        EXPECT_NEAR(*first, *c.first, 1e-6);
    }
    ASSERT_EQ(second.has_value(), c.second.has_value());
    if (c.second) {
        EXPECT_NEAR(*second, *c.second, 1e-6);
    }
    EXPECT_EQ(loggedNotFinite(*log), !c.first || !c.second);
}

constexpr uint64_t wrap = uint64_t{1} << 32;

INSTANTIATE_TEST_SUITE_P(
    Cases, CpuUsage,
    ::testing::Values(
        CpuCase{"TwoProcessorsAveraged",
                {{.user = 100, .system = 100, .idle = 800}, {.user = 300, .system = 100, .idle = 600}},
                {{.user = 150, .system = 100, .idle = 850}, {.user = 300, .system = 100, .idle = 700}},
                0.3f, 0.25f},
        CpuCase{"NiceCountsAsBusy", {{.nice = 10, .idle = 90}}, {{.nice = 35, .idle = 165}}, 0.1f, 0.25f},
        CpuCase{"InterruptsAreSystemIoWaitIsIdle",
                {{.user = 1, .idle = 1}},
                {{.user = 1, .idle = 1, .iowait = 150, .irq = 30, .softirq = 20}},
                0.5f, 0.25f},
        CpuCase{"StealCountsAsNeither", {{.user = 5, .idle = 5}}, {{.user = 15, .idle = 15, .steal = 500}}, 0.5f, 0.5f},
        CpuCase{"CountersWrapAt32Bits",
                {{.user = wrap - 10, .idle = 1000}},
                {{.user = wrap + 30, .idle = 1060}},
                float(double(wrap - 10) / double(wrap - 10 + 1000)), 0.4f},
        CpuCase{"NoTicksBetweenReadingsGivesNoValue",
                {{.user = 10, .idle = 10}},
                {{.user = 10, .idle = 10}},
                0.5f, std::nullopt},
        CpuCase{"NoTicksSinceBootGivesNoValue", {{}}, {{.user = 1, .idle = 3}}, std::nullopt, 0.25f},
        // a processor without an earlier reading contributes its load since boot
        CpuCase{"ProcessorAddedBetweenReadings",
                {{.user = 10, .idle = 30}},
                {{.user = 20, .idle = 60}, {.user = 50, .idle = 50}},
                0.25f, 0.375f},
        CpuCase{"ProcessorRemovedBetweenReadings",
                {{.user = 10, .idle = 30}, {.user = 90, .idle = 10}},
                {{.user = 20, .idle = 40}},
                0.575f, 0.5f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CpuUsageEdge, UnreadableTicksGiveNoValueAndKeepThePreviousSample) {
    FakeSystemTree tree;
    MacOSSystemInformationService sampler;
    tree.writeStat({{.user = 10, .idle = 30}});
    ASSERT_TRUE(sampler.getCpuUsage());
    std::filesystem::remove(tree.proc() / "stat");
    EXPECT_FALSE(sampler.getCpuUsage());
    tree.writeStat({{.user = 20, .idle = 60}});
    auto value = sampler.getCpuUsage();
    ASSERT_TRUE(value);
    EXPECT_NEAR(*value, 10.0 / 40.0, 1e-6);  // still measured against the last good reading
}

// ---------------------------------------------------------------- memory

TEST(MemoryUsage, InUseShareOfPhysicalMemory) {
    FakeSystemTree tree;
    MacOSSystemInformationService sampler;
    tree.writeMeminfo(1'000'000, 250'000);
    auto value = sampler.getMemoryUsage();
    ASSERT_TRUE(value);
    EXPECT_NEAR(*value, 0.75, 1e-4);
}

TEST(MemoryUsage, FailedReadsGiveNoValueAndAreTriedAgain) {
    FakeSystemTree tree;
    MacOSSystemInformationService sampler;
    EXPECT_FALSE(sampler.getMemoryUsage()) << "no meminfo at all";
    tree.writeMeminfo(std::nullopt, 100);
    EXPECT_FALSE(sampler.getMemoryUsage()) << "no MemTotal";
    tree.writeMeminfo(800'000, std::nullopt);
    EXPECT_FALSE(sampler.getMemoryUsage()) << "no MemAvailable";
    tree.writeMeminfo(800'000, 600'000);
    auto value = sampler.getMemoryUsage();
    ASSERT_TRUE(value);
    EXPECT_NEAR(*value, 0.25, 1e-4);
}

// ---------------------------------------------------------------- traffic

class Traffic : public ::testing::Test {
protected:
    void SetUp() override {
        tree.writeRoutes({{.interfaceName = "eth0"}});
        tree.addInterface("eth0", 1, "", 5000, 7000);
        tree.addInterface("wlan0", 1, "DEVTYPE=wlan\n", 1, 1);
    }
    FakeSystemTree tree;
    MacOSSystemInformationService sampler;
    using Pair = std::pair<uint64_t, uint64_t>;
};

TEST_F(Traffic, FirstCallIsZeroThenDifferencesOfTheActiveInterface) {
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(0, 0));
    tree.setCounters("eth0", 6000, 7500);
    tree.setCounters("wlan0", 999999, 999999);
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(1000, 500));
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(0, 0));
}

// A loopback of a network namespace of its own, or an interface just brought up, counts from
// zero: that first reading is the baseline, and what comes after it is traffic.
TEST_F(Traffic, CountersThatStartAtZeroAreABaselineToo) {
    tree.setCounters("eth0", 0, 0);
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(0, 0));
    tree.setCounters("eth0", 1000, 500);
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(1000, 500));
    tree.setCounters("eth0", 1200, 500);
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(200, 0));
}

// The default route names an interface that is not listed yet: its counters, once there, are
// the baseline and not a burst of traffic.
TEST_F(Traffic, AnActiveInterfaceThatAppearsLaterStartsTheBaseline) {
    tree.writeRoutes({{.interfaceName = "eth1"}});
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(0, 0));
    tree.addInterface("eth1", 1, "", 9000, 9000);
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(0, 0));
    tree.setCounters("eth1", 9100, 9050);
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(100, 50));
}

TEST_F(Traffic, CountersThatGoDownGiveZeroForThatSample) {
    sampler.getActiveInterfaceRxTx();
    tree.setCounters("eth0", 100, 7100);  // received counter reset, sent went on
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(0, 100));
    tree.setCounters("eth0", 400, 7100);
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(300, 0));
}

TEST_F(Traffic, WithoutDefaultRouteEverySampleIsZeroAndTotalsWait) {
    sampler.getActiveInterfaceRxTx();
    tree.writeRoutes({{.interfaceName = "eth0", .destination = "0000A8C0", .mask = "00FFFFFF"}});
    tree.setCounters("eth0", 9000, 9000);
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(0, 0));
    tree.writeRoutes({{.interfaceName = "eth0"}});
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(4000, 2000));
}

TEST_F(Traffic, PlainFilesInTheInterfaceDirectoryAreNoInterfaces) {
    FakeSystemTree::write(tree.netClass() / "bonding_masters", "\n");
    sampler.getActiveInterfaceRxTx();
    tree.setCounters("eth0", 5100, 7200);
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(100, 200));
}

// The host's sampler ended the process here; ours logs, reports no traffic for
// the sample and goes on.
TEST_F(Traffic, UnreadableInterfaceListIsLoggedAndReportsZero) {
    ScopedLogCapture log("MacOSSystemInformationService");
    sampler.getActiveInterfaceRxTx();

    const auto counter = tree.netClass() / "wlan0" / "statistics" / "tx_bytes";
    std::filesystem::remove(counter);
    tree.setCounters("eth0", 5500, 7700);
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(0, 0));
    auto messages = log->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].getPriority(), Poco::Message::PRIO_ERROR);
    EXPECT_EQ(messages[0].getText(), "sysctl: " + counter.string() + ": No such file or directory");

    FakeSystemTree::write(tree.netClass() / "wlan0" / "statistics" / "tx_bytes", "garbage\n");
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(0, 0));
    EXPECT_TRUE(log->contains("sysctl: " + counter.string() + ": not a byte count"));

    // the next readable list covers the traffic of the failed samples
    tree.setCounters("wlan0", 1, 1);
    tree.setCounters("eth0", 6000, 8000);
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(1000, 1000));

    std::filesystem::remove_all(tree.netClass());
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(0, 0));
    EXPECT_TRUE(log->containsSubstring("sysctl: " + tree.netClass().string()));
}

TEST_F(Traffic, AnInterfaceThatVanishesWhileListedIsLeftOut) {
    sampler.getActiveInterfaceRxTx();
    std::filesystem::remove_all(tree.netClass() / "wlan0");
    tree.setCounters("eth0", 5001, 7001);
    EXPECT_EQ(sampler.getActiveInterfaceRxTx(), Pair(1, 1));
}

// ---------------------------------------------------------------- the worker

// What the worker did, in order: each wait with its length, each record, and the moment the
// owner asked it to stop. The wait numbered `held` (from 1) lasts its period and then until the
// sampler has been told to stop, so that the stop lands inside that wait and not, by chance,
// between a record and the next wait (where the worker rightly ends without another record).
class WorkerTimeline {
public:
    enum class Kind { Wait, Record, Stop };
    struct Event {
        Kind kind;
        std::chrono::nanoseconds waited{0};
    };

    explicit WorkerTimeline(size_t held) : held_(held) {}

    // The sampler is made with this hook, so it is named to the timeline afterwards.
    void watch(const MacOSSystemInformationService& sampler) { sampler_ = &sampler; }

    MacOSSystemInformationService::Sleep sleep() {
        return [this](std::chrono::nanoseconds duration) {
            const size_t number = add({Kind::Wait, duration});
            std::this_thread::sleep_for(duration);
            if (number != held_) return;
            {
                std::lock_guard lock(mutex_);
                holding_ = true;
            }
            changed_.notify_all();
            while (sampler_->isRunning()) std::this_thread::sleep_for(1ms);
        };
    }
    MacOSSystemInformationService::Callback recording(MacOSSystemInformationService::Callback next) {
        return [this, next](std::shared_ptr<InformationCallback> record) {
            add({Kind::Record});
            next(std::move(record));
        };
    }
    // Until the worker has waited out the held wait's period and holds it.
    bool waitUntilHeld(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, tervane::testing::scaled(limit), [&] { return holding_; });
    }
    void stopAsked() { add({Kind::Stop}); }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    // The number of the waits so far, counting this one.
    size_t add(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                                 [](const Event& e) { return e.kind == Kind::Wait; }));
    }
    const size_t held_;
    const MacOSSystemInformationService* sampler_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    std::vector<Event> events_;
};

// Live /proc and /sys, with the loopback interface standing in for the
// interface of the default route.
TEST(Sampler, OneRecordPerPeriodWithLoadsAndTheTrafficPushedThroughTheInterface) {
    SystemRoots::reset();
    SystemRoots::setActiveInterfaceOverride("lo");
    SampleLog samples;
    WorkerTimeline timeline(4);
    MacOSSystemInformationService sampler(timeline.sleep());
    timeline.watch(sampler);
    const auto started = std::chrono::steady_clock::now();
    sampler.start(timeline.recording(samples.callback()), 1000ms);

    ASSERT_TRUE(samples.waitFor(1, 2500ms));
    constexpr uint64_t pushed = 6 * 1024 * 1024;
    ASSERT_EQ(tervane::testing::pushLoopbackTraffic(pushed), pushed);
    ASSERT_TRUE(samples.waitFor(3, 3500ms));
    ASSERT_TRUE(timeline.waitUntilHeld(2500ms));

    timeline.stopAsked();
    sampler.stop();
    SystemRoots::reset();

    // Each record follows one wait of a whole period; a stop that comes during a period still
    // gets that period's record, and nothing after it.
    const auto events = timeline.events();
    using Kind = WorkerTimeline::Kind;
    size_t stopAt = events.size();
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        if (events[i].kind == Kind::Stop) {
            stopAt = i;
            continue;
        }
        const bool waitsFirst = (i - (i > stopAt ? 1 : 0)) % 2 == 0;
        EXPECT_EQ(events[i].kind, waitsFirst ? Kind::Wait : Kind::Record);
        if (events[i].kind == Kind::Wait) {
            EXPECT_EQ(events[i].waited, 1000ms);
        }
    }
    ASSERT_LT(stopAt, events.size());
    EXPECT_EQ(events.back().kind, Kind::Record) << "the period under way at the stop gives its record";
    EXPECT_LE(events.size() - stopAt, 2u) << "at most that one record after the stop";

    auto entries = samples.entries();
    ASSERT_GE(entries.size(), 3u);
    EXPECT_GE(entries[0].at - started, 1000ms) << "the first record comes one period after start";
    for (size_t i = 1; i < entries.size(); ++i) {
        EXPECT_GE(entries[i].at - entries[i - 1].at, 1000ms);
    }

    const auto& first = *entries[0].record;
    ASSERT_TRUE(first.traffic);
    EXPECT_EQ(first.traffic->rxBytes, 0u);
    EXPECT_EQ(first.traffic->txBytes, 0u);

    uint64_t received = 0, sent = 0;
    for (const auto& e : entries) {
        const auto& r = *e.record;
        ASSERT_TRUE(r.cpuRam);
        ASSERT_TRUE(r.cpuRam->cpuUsage);
        ASSERT_TRUE(r.cpuRam->ramUsage);
        EXPECT_GE(*r.cpuRam->cpuUsage, 0.0f);
        EXPECT_LE(*r.cpuRam->cpuUsage, 1.0f);
        EXPECT_GT(*r.cpuRam->ramUsage, 0.0f);
        EXPECT_LE(*r.cpuRam->ramUsage, 1.0f);
        ASSERT_TRUE(r.traffic && r.traffic->rxBytes && r.traffic->txBytes);
        received += *r.traffic->rxBytes;
        sent += *r.traffic->txBytes;
        EXPECT_EQ(r.networkTypeId, 98);
        EXPECT_EQ(r.networkTypeName, "LAN");
        EXPECT_FALSE(r.providerName);
    }
    EXPECT_GE(received, pushed);
    EXPECT_GE(sent, pushed);
}

TEST(Sampler, SecondStartWhileRunningKeepsTheFirstCallbackAndPeriod) {
    FakeSystemTree tree;
    SampleLog first, second;
    MacOSSystemInformationService sampler;
    const auto started = std::chrono::steady_clock::now();
    sampler.start(first.callback(), 100ms);
    sampler.start(second.callback(), 5ms);
    ASSERT_TRUE(first.waitFor(3, 2000ms));
    sampler.stop();
    EXPECT_TRUE(second.entries().empty());
    EXPECT_GE(first.entries()[2].at - started, 290ms);
}

TEST(Sampler, StopOrDestroyWithoutStartReturnsAtOnce) {
    const auto begin = std::chrono::steady_clock::now();
    {
        MacOSSystemInformationService sampler;
        sampler.stop();
        sampler.stop();
    }
    // Waiting for a period would take a second.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, tervane::testing::scaled(50ms, 500ms));
}

TEST(Sampler, CanBeStartedAgainAfterStop) {
    FakeSystemTree tree;
    SampleLog before, after;
    MacOSSystemInformationService sampler;
    sampler.start(before.callback(), 50ms);
    ASSERT_TRUE(before.waitFor(1, 2000ms));
    sampler.stop();
    const auto count = before.entries().size();
    sampler.start(after.callback(), 50ms);
    ASSERT_TRUE(after.waitFor(2, 2000ms));
    sampler.stop();
    EXPECT_EQ(before.entries().size(), count);
}

struct NetworkCase {
    const char* name;
    std::vector<FakeSystemTree::Route> routes;
    int32_t typeId;
    const char* typeName;
};
void PrintTo(const NetworkCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class SamplerNetworkType : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(SamplerNetworkType, EveryRecordNamesTheTypeOfTheActiveInterface) {
    const auto& c = GetParam();
    FakeSystemTree tree;
    tree.addInterface("eth0", 1, "", 10, 10);
    tree.addInterface("wlan0", 1, "DEVTYPE=wlan\n", 10, 10);
    tree.addInterface("wwan0", 65534, "DEVTYPE=wwan\n", 10, 10);
    tree.writeRoutes(c.routes);
    SampleLog samples;
    MacOSSystemInformationService sampler;
    sampler.start(samples.callback(), 20ms);
    ASSERT_TRUE(samples.waitFor(3, 2000ms));
    tree.setCounters("eth0", 20, 20);
    tree.setCounters("wlan0", 20, 20);
    tree.setCounters("wwan0", 20, 20);
    ASSERT_TRUE(samples.waitFor(6, 2000ms));
    sampler.stop();

    uint64_t traffic = 0;
    for (const auto& e : samples.entries()) {
        EXPECT_EQ(e.record->networkTypeId, c.typeId);
        EXPECT_EQ(e.record->networkTypeName, c.typeName);
        traffic += *e.record->traffic->rxBytes + *e.record->traffic->txBytes;
    }
    EXPECT_EQ(traffic, c.routes.empty() ? 0u : 20u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SamplerNetworkType,
                         ::testing::Values(NetworkCase{"NoDefaultRoute", {}, 98, "LAN"},
                                           NetworkCase{"Ethernet", {{.interfaceName = "eth0"}}, 98, "LAN"},
                                           NetworkCase{"Wifi", {{.interfaceName = "wlan0"}}, 99, "WLAN"},
                                           NetworkCase{"Wwan", {{.interfaceName = "wwan0"}}, 105, "CELLULAR"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sampler, KeepsSamplingWhileTheInterfaceListCannotBeRead) {
    FakeSystemTree tree;
    tree.writeRoutes({{.interfaceName = "eth0"}});
    tree.addInterface("eth0");
    std::filesystem::remove(tree.netClass() / "eth0" / "statistics" / "rx_bytes");
    ScopedLogCapture log("MacOSSystemInformationService");
    SampleLog samples;
    MacOSSystemInformationService sampler;
    sampler.start(samples.callback(), 20ms);
    ASSERT_TRUE(samples.waitFor(4, 2000ms));
    sampler.stop();
    for (const auto& e : samples.entries()) {
        ASSERT_TRUE(e.record->traffic);
        EXPECT_EQ(e.record->traffic->rxBytes, 0u);
        EXPECT_EQ(e.record->traffic->txBytes, 0u);
    }
    EXPECT_TRUE(log->containsSubstring("sysctl: "));
}

TEST(Sampler, ACallbackThatThrowsEndsTheWorkerAndStopStillReturns) {
    FakeSystemTree tree;
    std::atomic<int> calls{0};
    MacOSSystemInformationService sampler;
    sampler.start(
        [&](std::shared_ptr<InformationCallback>) {
            ++calls;
            throw std::runtime_error("receiver failed");
        },
        10ms);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, 1);
    sampler.stop();
}

// ---------------------------------------------------------------- SysInfoCollector

int64_t epochNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

TEST(SysInfoCollectorTest, KeepsFiniteValuesWithWallClockTimes) {
    FakeSystemTree tree;
    tree.writeStat({{.user = 10, .idle = 30}});  // unchanged: only the first reading is finite
    tree.writeMeminfo(1'000'000, 500'000);
    ScopedLogCapture log("MacOSSystemInformationService");

    SysInfoCollector collector;
    const int64_t begin = epochNs();
    ASSERT_TRUE(collector.start(50ms));
    std::this_thread::sleep_for(300ms);
    auto info = collector.stop();
    const int64_t end = epochNs();

    ASSERT_TRUE(info);
    ASSERT_TRUE(info->activeInterface);
    ASSERT_EQ(info->cpuUsage.size(), 1u);
    EXPECT_NEAR(info->cpuUsage[0].value, 0.25, 1e-6);
    EXPECT_TRUE(loggedNotFinite(*log));
    ASSERT_GE(info->ramUsage.size(), 3u);
    int64_t previous = begin;
    for (const auto& v : info->ramUsage) {
        EXPECT_NEAR(v.value, 0.5, 1e-4);
        EXPECT_GE(v.relative_time_ns, previous);
        EXPECT_LE(v.relative_time_ns, end);
        EXPECT_EQ(v.relative_time_ns % 1000, 0) << "microsecond resolution";
        previous = v.relative_time_ns;
    }
    EXPECT_GE(info->cpuUsage[0].relative_time_ns, begin);
}

TEST(SysInfoCollectorTest, StartingAgainDiscardsTheCollectionUnderWay) {
    FakeSystemTree tree;
    tree.writeMeminfo(1'000'000, 500'000);
    SysInfoCollector collector;
    collector.start(30ms);
    std::this_thread::sleep_for(200ms);
    const int64_t restarted = epochNs();
    collector.start(30ms);
    std::this_thread::sleep_for(150ms);
    auto info = collector.stop();
    ASSERT_TRUE(info);
    ASSERT_FALSE(info->ramUsage.empty());
    for (const auto& v : info->ramUsage) EXPECT_GE(v.relative_time_ns, restarted);
}

TEST(SystemInformationServiceTest, OwnsAnIdleSamplerAndHoldsTheApplicationInformation) {
    SystemInformationService service;
    ASSERT_TRUE(service.platformService);
    const auto begin = std::chrono::steady_clock::now();
    service.platformService->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, tervane::testing::scaled(50ms, 500ms));

    EXPECT_EQ(SystemInformationService::applicationInformation().lang, "");
    EXPECT_EQ(SystemInformationService::applicationInformation().appVersionCode, 0);
    EXPECT_EQ(SystemInformationService::IP_REQUEST_PATH, "/ip");
    EXPECT_EQ(SystemInformationService::KEY_IPV4, "IPv4");
    EXPECT_EQ(SystemInformationService::KEY_IPV4_IP, "IPv4_IP");
    EXPECT_EQ(SystemInformationService::KEY_IPV6, "IPv6");
    EXPECT_EQ(SystemInformationService::KEY_IPV6_IP, "IPv6_IP");
    EXPECT_EQ(SystemInformationService::KEY_PUBLIC, "PUBLIC");
    EXPECT_EQ(SystemInformationService::KEY_NAT, "NAT");
    EXPECT_EQ(SystemInformationService::KEY_UNKNOW, "UNKNOWN");
}

}  // namespace
