// The information collector through its wrapper: the sample dictionaries,
// sampling once a second, and the address message from real IPv4-only and
// IPv6-only echoes (controller peers on 127.0.0.1 and ::1).

#include "wrapper/InformationCollectorService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/ControllerPeer.h"
#include "service/InformationCallback.h"
#include "support/Eventually.h"
#include "support/Ipv6Loopback.h"

namespace {

namespace foundation = tervane::platform::foundation;
using foundation::String;
using foundation::Value;
using tervane::measurement_library::InformationCallback;
using tervane::testing::ControllerPeer;
using tervane::testing::eventually;
using tervane::wrapper::InformationCollectorService;
using namespace std::chrono_literals;

String echoUrl(const ControllerPeer& peer) { return String::fromStdString(peer.controllerUrl()); }

TEST(InformationCollectorTest, SampleDictionaries) {
    InformationCallback full;
    full.cpuRam = InformationCallback::CpuRam{0.25f, 0.5f};
    full.traffic = InformationCallback::Traffic{std::uint64_t{1} << 40, 7};
    full.networkTypeId = 99;
    full.providerName = "Provider";
    full.networkTypeName = "WLAN";
    InformationCallback partial;
    partial.cpuRam = InformationCallback::CpuRam{std::nullopt, 0.75f};
    partial.traffic = InformationCallback::Traffic{};
    partial.networkTypeId = 98;

    const struct {
        const char* name;
        InformationCallback sample;
        foundation::Map dictionary;
    } cases[] = {
        {"every value", full,
         foundation::Map{{"cpu_usage", Value(0.25f)},
                         {"ram_usage", Value(0.5f)},
                         {"network_type_id", Value(std::int32_t{99})},
                         {"rx_bytes", Value(std::uint64_t{1} << 40)},
                         {"tx_bytes", Value(std::uint64_t{7})},
                         {"network_message_provider_name", Value("Provider")},
                         {"signal_message_technology_name", Value("WLAN")}}},
        {"no traffic values, no CPU", partial,
         foundation::Map{{"ram_usage", Value(0.75f)}, {"network_type_id", Value(std::int32_t{98})}}},
        {"nothing", InformationCallback{}, foundation::Map{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dictionary = InformationCollectorService::sampleDictionary(c.sample);
        EXPECT_EQ(dictionary, c.dictionary);
        EXPECT_EQ(dictionary.keys(), c.dictionary.keys());  // the order too
        for (const auto& [key, value] : dictionary) {
            EXPECT_EQ(value.kind(), c.dictionary.find(key)->kind()) << key;
        }
    }
}

TEST(InformationCollectorTest, AddressMessageIsValidJson) {
    const struct {
        const char* name;
        std::map<std::string, std::string> addresses;
        std::string message;
    } cases[] = {
        {"IPv4 public", {{"IPv4", "PUBLIC"}, {"IPv4_IP", "192.0.2.1"}},
         R"({"type":"IP_MESSAGE","message":{"ipStatus":{"IPv4":"PUBLIC","IPv4_IP":"192.0.2.1"}}})"},
        {"empty value", {{"IPv4", "NAT"}, {"IPv4_IP", ""}},
         R"({"type":"IP_MESSAGE","message":{"ipStatus":{"IPv4":"NAT","IPv4_IP": null}}})"},
        {"both families, key order", {{"IPv6_IP", "::1"}, {"IPv6", "PUBLIC"}, {"IPv4", "UNKNOWN"}},
         R"({"type":"IP_MESSAGE","message":{"ipStatus":{"IPv4":"UNKNOWN","IPv6":"PUBLIC","IPv6_IP":"::1"}}})"},
        {"text an echo made up", {{"IPv4", "NAT"}, {"IPv4_IP", "1.2.3.4\",\"IPv6\":\"PUBLIC\\\n"}},
         R"({"type":"IP_MESSAGE","message":{"ipStatus":{"IPv4":"NAT","IPv4_IP":"1.2.3.4\",\"IPv6\":\"PUBLIC\\\n"}}})"},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = InformationCollectorService::addressMessage(c.addresses);
        EXPECT_EQ(message, c.message);
        if (!c.addresses.empty()) {
            const auto parsed = nlohmann::json::parse(message);
            EXPECT_EQ(parsed.at("message").at("ipStatus").size(), c.addresses.size());
            for (const auto& [key, value] : c.addresses) {
                const auto& written = parsed.at("message").at("ipStatus").at(key);
                EXPECT_EQ(value.empty() ? nlohmann::json() : nlohmann::json(value), written) << key;
            }
        }
    }
}

TEST(InformationCollectorTest, PublicAddressThroughTheIpv4Echo) {
    ControllerPeer v4;
    ControllerPeer silent;
    silent.setFault(ControllerPeer::Fault::DropConnection);
    const auto collector = InformationCollectorService::create();

    EXPECT_EQ(collector->requestAgentIpUsingIpv4(echoUrl(v4), nullptr),
              String::fromStdString(R"({"type":"IP_MESSAGE","message":{"ipStatus":{"IPv4":"PUBLIC",)"
                                    R"("IPv4_IP":"127.0.0.1"}}})"));
    EXPECT_EQ(collector->requestAgentIpUsingIpv4(echoUrl(silent), nullptr),
              String::fromStdString(R"({"type":"IP_MESSAGE","message":{"ipStatus":{"IPv4":"UNKNOWN"}}})"));
    const auto none = collector->requestAgentIpUsingIpv4(nullptr, nullptr);
    EXPECT_EQ(none, String::fromStdString(""));
    EXPECT_FALSE(none.isNil());
    EXPECT_EQ(v4.requestCount(), 1u);
}

TEST(InformationCollectorTest, PublicAddressesThroughTheIpv4AndIpv6Echoes) {
    if (const auto& reason = tervane::testing::ipv6LoopbackUnavailable()) GTEST_SKIP() << *reason;
    ControllerPeer v4;
    ControllerPeer::Options onIpv6;
    onIpv6.listenAddress = "::1";
    ControllerPeer v6(onIpv6);
    const auto collector = InformationCollectorService::create();

    EXPECT_EQ(collector->requestAgentIpUsingIpv4(echoUrl(v4), echoUrl(v6)),
              String::fromStdString(R"({"type":"IP_MESSAGE","message":{"ipStatus":{"IPv4":"PUBLIC",)"
                                    R"("IPv4_IP":"127.0.0.1","IPv6":"PUBLIC","IPv6_IP":"::1"}}})"));
    EXPECT_EQ(v4.requestCount(), 1u);
    EXPECT_EQ(v6.requestCount(), 1u);
}

TEST(InformationCollectorTest, SamplesEverySecondUntilStopped) {
    const auto collector = InformationCollectorService::create();
    std::mutex mutex;
    std::vector<foundation::Map> first;
    std::atomic<int> second{0};
    std::atomic<int> concurrent{0};
    std::atomic<bool> overlapped{false};
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAfter{};
    collector->start([&](const foundation::Map& sample) {
        if (++concurrent > 1) overlapped = true;
        {
            std::lock_guard lock(mutex);
            if (first.empty()) firstAfter = std::chrono::steady_clock::now() - started;
            first.push_back(sample);
        }
        --concurrent;
    });
    // A second start while sampling runs keeps the first block.
    collector->start([&](const foundation::Map&) { ++second; });
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            return first.size() >= 3;
        },
        10s));
    collector->stop();
    std::size_t atStop;
    {
        std::lock_guard lock(mutex);
        atStop = first.size();
        // The sampler waits one period before its first sample.
        EXPECT_GE(firstAfter, 900ms);
        // Processor and memory load are known on Linux once a period has passed.
        const auto& sample = first.back();
        ASSERT_TRUE(sample.find("ram_usage"));
        EXPECT_EQ(sample.find("ram_usage")->kind(), Value::Kind::Float);
        const float ram = sample.find("ram_usage")->floatValue();
        EXPECT_GT(ram, 0.0f);
        EXPECT_LE(ram, 1.0f);
        if (const Value* cpu = sample.find("cpu_usage")) {
            EXPECT_GE(cpu->floatValue(), 0.0f);
            EXPECT_LE(cpu->floatValue(), 1.0f);
        }
    }
    std::this_thread::sleep_for(1500ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(first.size(), atStop);  // nothing after stop returned
    }
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(overlapped);

    // Stop, then start: a new thread with the new block.
    collector->start([&](const foundation::Map&) { ++second; });
    EXPECT_TRUE(eventually([&] { return second >= 1; }, 5s));
    collector->stop();
}

}  // namespace
