#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform_system/SystemRoots.h"
#include "service/Log.h"
#include "service/VylNetworkCollector.h"
#include "support/Eventually.h"
#include "support/FakeSystemTree.h"
#include "tasks/VylTaskResult.h"

using namespace std::chrono_literals;
using tervane::measurement_library::InformationCallback;
using tervane::measurement_library::TaskResult;
using TrafficPair = tervane::measurement_library::InterfaceTraffic;
using tervane::measurement_library::VylNetworkCollector;
using tervane::measurement_library::VylTaskResult;
using tervane::platform::SystemRoots;
using tervane::testing::FakeSystemTree;
using Progress = tervane::vyl::IntermediateMeasurementCallback;
using Forwarder = void (*)(const Progress&);
namespace vyl = tervane::vyl;

namespace {

// What the facade would have installed: a plain function, so a test can tell
// it from the collector's forwarder by its target.
std::mutex receivedMutex;
std::vector<Progress> received;
void facadeHandler(const Progress& p) {
    std::lock_guard lock(receivedMutex);
    received.push_back(p);
}
std::vector<Progress> receivedSoFar() {
    std::lock_guard lock(receivedMutex);
    return received;
}

bool facadeHandlerInstalled() {
    auto current = vyl::Log::onIntermediateResult.get();
    auto* target = current.target<Forwarder>();
    return target != nullptr && *target == &facadeHandler;
}

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(receivedMutex);
            received.clear();
        }
        previous = vyl::Log::onIntermediateResult.exchange(&facadeHandler);
        // no default route in the fake tree: a started sampler reports 0 and 0
        tree.emplace();
    }
    void TearDown() override {
        vyl::Log::onIntermediateResult = previous;
        tree.reset();
    }

    static Progress phase(const std::string& name) {
        Progress p;
        p.currentPhase = name;
        return p;
    }
    static std::shared_ptr<InformationCallback> sample(std::optional<uint64_t> rx, std::optional<uint64_t> tx) {
        auto info = std::make_shared<InformationCallback>();
        info->traffic = InformationCallback::Traffic{rx, tx};
        return info;
    }
    static std::vector<std::unique_ptr<TaskResult>> oneSpeedResult(const std::string& type = "NATIVE_VYL") {
        std::vector<std::unique_ptr<TaskResult>> results;
        auto speed = std::make_unique<VylTaskResult>();
        speed->objective_task_type = type;
        results.push_back(std::move(speed));
        return results;
    }
    static const VylTaskResult& speedAt(const std::vector<std::unique_ptr<TaskResult>>& results, size_t i) {
        return dynamic_cast<const VylTaskResult&>(*results.at(i));
    }

    std::function<void(const Progress&)> previous;
    std::optional<FakeSystemTree> tree;
};

// ---------------------------------------------------------------- when reading runs

struct TaskTypeCase {
    const char* type;
    bool reads;
};
void PrintTo(const TaskTypeCase& c, std::ostream* os) { *os << '"' << c.type << '"'; }

class CollectorTaskType : public CollectorTest, public ::testing::WithParamInterface<TaskTypeCase> {};

TEST_P(CollectorTaskType, OnlyTheExactSpeedTaskTypesStartReading) {
    VylNetworkCollector collector;
    EXPECT_EQ(collector.onNewTask(GetParam().type), GetParam().reads);
    EXPECT_EQ(facadeHandlerInstalled(), !GetParam().reads);
    EXPECT_FALSE(collector.onNewTask("TCP"));
    EXPECT_TRUE(facadeHandlerInstalled());
}

INSTANTIATE_TEST_SUITE_P(Cases, CollectorTaskType,
                         ::testing::Values(TaskTypeCase{"VYL", true}, TaskTypeCase{"NATIVE_VYL", true},
                                           TaskTypeCase{"vyl", false}, TaskTypeCase{"Native_Vyl", false},
                                           TaskTypeCase{"native_vyl", false}, TaskTypeCase{"VYL ", false},
                                           TaskTypeCase{"TCP", false}, TaskTypeCase{"", false}),
                         [](const auto& info) {
                             std::string name;
                             for (char ch : std::string(info.param.type)) name += std::isalnum(ch) ? ch : '_';
                             return name.empty() ? std::string("Empty") : name + std::to_string(name.size());
                         });

// ---------------------------------------------------------------- the forwarder

enum class WayOut { NextTask, MeasurementEnd, Destruction };
void PrintTo(WayOut wayOut, std::ostream* out) {
    *out << (wayOut == WayOut::NextTask ? "next task" : wayOut == WayOut::MeasurementEnd ? "measurement end" : "destruction");
}

class CollectorWayOut : public CollectorTest, public ::testing::WithParamInterface<WayOut> {};

TEST_P(CollectorWayOut, ForwardsWhileReadingAndPutsTheFacadeHandlerBack) {
    auto collector = std::make_unique<VylNetworkCollector>();
    ASSERT_TRUE(collector->onNewTask("VYL"));
    ASSERT_TRUE(collector->onNewTask("NATIVE_VYL")) << "a second start changes nothing";
    EXPECT_FALSE(facadeHandlerInstalled());

    Progress p = phase("download");
    p.dlAvgMbps = 93.5;
    p.serverName = "server-1";
    vyl::Log::onIntermediateResult(p);
    auto got = receivedSoFar();
    ASSERT_EQ(got.size(), 1u) << "the forwarder hands every record on";
    EXPECT_EQ(got[0].currentPhase, "download");
    EXPECT_EQ(got[0].dlAvgMbps, 93.5);
    EXPECT_EQ(got[0].serverName, "server-1");

    collector->onSystemInformationCallback(sample(10, 20));
    std::vector<std::unique_ptr<TaskResult>> results = oneSpeedResult();
    switch (GetParam()) {
        case WayOut::NextTask:
            EXPECT_FALSE(collector->onNewTask("UDP"));
            break;
        case WayOut::MeasurementEnd:
            collector->onMeasurementStopped(results);
            EXPECT_EQ(speedAt(results, 0).downloadTraffic, (TrafficPair{20, 10}));
            break;
        case WayOut::Destruction:
            collector.reset();
            break;
    }
    EXPECT_TRUE(facadeHandlerInstalled()) << "the handler saved before the first start";

    vyl::Log::onIntermediateResult(phase("upload"));
    EXPECT_EQ(receivedSoFar().size(), 2u);
    if (collector) {
        // no longer forwarded: the phase change did not reach the collector
        collector->onSystemInformationCallback(sample(1, 1));
        auto after = oneSpeedResult();
        collector->onMeasurementStopped(after);
        EXPECT_FALSE(speedAt(after, 0).uploadTraffic);
        EXPECT_EQ(speedAt(after, 0).downloadTraffic, (TrafficPair{21, 11}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CollectorWayOut,
                         ::testing::Values(WayOut::NextTask, WayOut::MeasurementEnd, WayOut::Destruction),
                         [](const auto& info) {
                             switch (info.param) {
                                 case WayOut::NextTask: return std::string("NextTask");
                                 case WayOut::MeasurementEnd: return std::string("MeasurementEnd");
                                 default: return std::string("Destruction");
                             }
                         });

TEST_F(CollectorTest, AnEmptySavedCallbackIsPutBackEmpty) {
    vyl::Log::onIntermediateResult = nullptr;
    {
        VylNetworkCollector collector;
        collector.onNewTask("VYL");
        vyl::Log::onIntermediateResult(phase("init"));  // the forwarder has nothing to hand on to
        collector.onNewTask("DNS");
    }
    EXPECT_FALSE(vyl::Log::onIntermediateResult.get());
}

TEST_F(CollectorTest, ARunWithoutSpeedTaskWritesNothing) {
    VylNetworkCollector collector;
    for (const char* type : {"TCP", "UDP", "DNS"}) EXPECT_FALSE(collector.onNewTask(type));
    auto results = oneSpeedResult();
    collector.onMeasurementStopped(results);
    EXPECT_FALSE(speedAt(results, 0).totalTraffic);
    EXPECT_FALSE(speedAt(results, 0).downloadTraffic);
    EXPECT_FALSE(speedAt(results, 0).uploadTraffic);
    EXPECT_TRUE(facadeHandlerInstalled());
}

// ---------------------------------------------------------------- the arithmetic

struct Step {
    std::optional<std::string> phase;  // a progress record first, when set
    std::optional<uint64_t> rx;
    std::optional<uint64_t> tx;
};

struct CountCase {
    const char* name;
    std::vector<Step> steps;
    std::optional<TrafficPair> download;  // (sent, received)
    std::optional<TrafficPair> upload;
    std::optional<TrafficPair> total;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class CollectorCounts : public CollectorTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CollectorCounts, EachSampleGoesToThePhaseLastAnnounced) {
    const auto& c = GetParam();
    VylNetworkCollector collector;
    ASSERT_TRUE(collector.onNewTask("VYL"));
    for (const auto& s : c.steps) {
        if (s.phase) vyl::Log::onIntermediateResult(phase(*s.phase));
        collector.onSystemInformationCallback(sample(s.rx, s.tx));
    }
    auto results = oneSpeedResult("VYL");
    collector.onMeasurementStopped(results);
    const auto& speed = speedAt(results, 0);
    EXPECT_EQ(speed.downloadTraffic, c.download);
    EXPECT_EQ(speed.uploadTraffic, c.upload);
    EXPECT_EQ(speed.totalTraffic, c.total);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CollectorCounts,
    ::testing::Values(
        CountCase{"AllPhases",
                  {{"init", 10, 1}, {"download", 100, 5}, {"rtt", 3, 3}, {"upload", 7, 200}, {"", 1, 1}},
                  TrafficPair{6, 110}, TrafficPair{200, 7}, TrafficPair{210, 121}},
        CountCase{"SamplesBeforeAnyProgressCountInTheTotalOnly",
                  {{std::nullopt, 50, 40}, {"download", 5, 4}},
                  TrafficPair{4, 5}, std::nullopt, TrafficPair{44, 55}},
        CountCase{"NoUploadPhaseLeavesUploadAbsent",
                  {{"init", 0, 0}, {"download", 1000, 30}, {"rtt", 2, 2}},
                  TrafficPair{30, 1000}, std::nullopt, TrafficPair{32, 1002}},
        CountCase{"ShorterThanOnePeriod", {}, std::nullopt, std::nullopt, std::nullopt},
        CountCase{"OnlyZeroSamples", {{"download", 0, 0}, {"upload", 0, 0}}, std::nullopt, std::nullopt,
                  std::nullopt},
        // download and total pairs are tested on their sent bytes, upload on its received bytes
        CountCase{"DownloadWithoutSentBytes", {{"download", 500, 0}}, std::nullopt, std::nullopt, std::nullopt},
        CountCase{"UploadWithoutReceivedBytes", {{"upload", 0, 700}}, std::nullopt, std::nullopt,
                  TrafficPair{700, 0}},
        CountCase{"UploadWithReceivedBytesOnly", {{"upload", 9, 0}}, std::nullopt, TrafficPair{0, 9}, std::nullopt},
        CountCase{"PhaseNamesAreCaseSensitive", {{"Download", 8, 8}, {"UPLOAD", 8, 8}, {"Init", 8, 8}}, std::nullopt,
                  std::nullopt, TrafficPair{24, 24}},
        CountCase{"AbsentCountsAreZero", {{"download", std::nullopt, 6}, {"download", 4, std::nullopt}},
                  TrafficPair{6, 4}, std::nullopt, TrafficPair{6, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CollectorTest, RecordsWithoutTrafficAreIgnored) {
    VylNetworkCollector collector;
    collector.onNewTask("VYL");
    vyl::Log::onIntermediateResult(phase("download"));
    collector.onSystemInformationCallback(nullptr);
    auto noTraffic = std::make_shared<InformationCallback>();
    noTraffic->cpuRam = InformationCallback::CpuRam{0.5f, 0.5f};
    collector.onSystemInformationCallback(noTraffic);
    collector.onSystemInformationCallback(sample(3, 4));
    auto results = oneSpeedResult();
    collector.onMeasurementStopped(results);
    EXPECT_EQ(speedAt(results, 0).downloadTraffic, (TrafficPair{4, 3}));
}

TEST_F(CollectorTest, WritesOnlySpeedResultsByTypeTextAndClass) {
    VylNetworkCollector collector;
    collector.onNewTask("NATIVE_VYL");
    vyl::Log::onIntermediateResult(phase("download"));
    collector.onSystemInformationCallback(sample(100, 10));
    vyl::Log::onIntermediateResult(phase("upload"));
    collector.onSystemInformationCallback(sample(20, 200));

    std::vector<std::unique_ptr<TaskResult>> results;
    results.push_back(nullptr);
    auto plain = std::make_unique<TaskResult>();
    plain->objective_task_type = "VYL";
    results.push_back(std::move(plain));
    for (const char* type : {"vyl", "NATIVE_VYL", "VYL", "TCP"}) {
        auto speed = std::make_unique<VylTaskResult>();
        speed->objective_task_type = type;
        results.push_back(std::move(speed));
    }
    collector.onMeasurementStopped(results);

    for (size_t i : {2u, 5u}) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(speedAt(results, i).totalTraffic);
        EXPECT_FALSE(speedAt(results, i).downloadTraffic);
        EXPECT_FALSE(speedAt(results, i).uploadTraffic);
    }
    for (size_t i : {3u, 4u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(speedAt(results, i).downloadTraffic, (TrafficPair{10, 100}));
        EXPECT_EQ(speedAt(results, i).uploadTraffic, (TrafficPair{200, 20}));
        EXPECT_EQ(speedAt(results, i).totalTraffic, (TrafficPair{210, 120}));
    }
}

TEST_F(CollectorTest, CountersGrowOverEveryReadingPeriod) {
    VylNetworkCollector collector;
    collector.onNewTask("VYL");
    vyl::Log::onIntermediateResult(phase("download"));
    collector.onSystemInformationCallback(sample(10, 1));
    collector.onNewTask("TCP");
    collector.onNewTask("VYL");
    vyl::Log::onIntermediateResult(phase("download"));
    collector.onSystemInformationCallback(sample(5, 2));
    auto results = oneSpeedResult();
    collector.onMeasurementStopped(results);
    EXPECT_EQ(speedAt(results, 0).downloadTraffic, (TrafficPair{3, 15}));
    EXPECT_TRUE(facadeHandlerInstalled());
}

// ---------------------------------------------------------------- with the real sampler

// The loopback of a network namespace of its own counts from zero: that first sample is the
// baseline too, and the traffic after it is credited.
TEST_F(CollectorTest, RealSamplerCreditsLoopbackTrafficToTheAnnouncedPhase) {
    tree.reset();
    SystemRoots::reset();
    SystemRoots::setActiveInterfaceOverride("lo");

    // The worker waits before each sample, so its n-th wait begins once n - 1 samples are in.
    std::atomic<int> waits{0};
    VylNetworkCollector collector([&waits](std::chrono::nanoseconds period) {
        ++waits;
        std::this_thread::sleep_for(period);
    });
    const auto samplesTaken = [&waits](int samples) {
        return tervane::testing::eventually([&] { return waits.load() > samples; }, 5s);
    };
    ASSERT_TRUE(collector.onNewTask("NATIVE_VYL"));
    vyl::Log::onIntermediateResult(phase("download"));
    ASSERT_TRUE(samplesTaken(1));  // the first sample, the baseline, carries 0 and 0
    constexpr uint64_t pushed = 4 * 1024 * 1024;
    ASSERT_EQ(tervane::testing::pushLoopbackTraffic(pushed), pushed);
    ASSERT_TRUE(samplesTaken(2));  // the second takes it in

    auto results = oneSpeedResult();
    collector.onMeasurementStopped(results);
    SystemRoots::reset();

    const auto& speed = speedAt(results, 0);
    ASSERT_TRUE(speed.downloadTraffic);
    EXPECT_GE(speed.downloadTraffic->txBytes.value_or(0), pushed);
    EXPECT_GE(speed.downloadTraffic->rxBytes.value_or(0), pushed);
    ASSERT_TRUE(speed.totalTraffic);
    EXPECT_GE(speed.totalTraffic->txBytes.value_or(0), speed.downloadTraffic->txBytes.value_or(0));
    EXPECT_FALSE(speed.uploadTraffic);
    EXPECT_EQ(receivedSoFar().size(), 1u);
    EXPECT_TRUE(facadeHandlerInstalled());
}

}  // namespace
