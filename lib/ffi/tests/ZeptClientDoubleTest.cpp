// The stand-in keeps the rules of the flat interface that its callers' tests
// rely on; these cases pin them down.

#include "ZeptClientDouble.h"
#include "support/TimeFactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" size_t zept_client_double_config_size(void);

namespace {

std::mutex seenMutex;
std::vector<uint32_t> phases;
std::vector<std::string> results;
std::vector<std::string> errors;
std::atomic<bool> runReturned{false};
std::atomic<int> recordsAfterReturn{0};

void onProgress(const zept_client_measurement_status_t* status) {
    if (runReturned) ++recordsAfterReturn;
    std::lock_guard lock(seenMutex);
    phases.push_back(status->phase);
}
void onResult(const char* json) {
    std::lock_guard lock(seenMutex);
    results.emplace_back(json);
}
void onError(const char* message) {
    std::lock_guard lock(seenMutex);
    errors.emplace_back(message);
}

class ZeptClientDouble : public ::testing::Test {
protected:
    void SetUp() override {
        zept_client_double::reset();
        std::lock_guard lock(seenMutex);
        phases.clear();
        results.clear();
        errors.clear();
        runReturned = false;
        recordsAfterReturn = 0;
    }

    static zept_client_config_t config(const char* token = "a-token") {
        zept_client_config_t c{};
        c.host = "127.0.0.1";
        c.tcp_port = 8080;
        c.rtt_tcp_enabled = c.rtt_udp_enabled = c.downlink_enabled = c.uplink_enabled = 1;
        c.token = token;
        return c;
    }
};

TEST_F(ZeptClientDouble, TheHeaderCompilesAsCWithTheSameLayout) {
    EXPECT_EQ(zept_client_double_config_size(), sizeof(zept_client_config_t));
    EXPECT_EQ(sizeof(zept_client_config_t), 128u);
    EXPECT_EQ(sizeof(zept_client_measurement_status_t), 40u);
}

TEST_F(ZeptClientDouble, RefusesWhatTheClientRefuses) {
    struct Case {
        const char* name;
        void (*change)(zept_client_config_t&);
    };
    const Case cases[] = {
        {"null host", [](zept_client_config_t& c) { c.host = nullptr; }},
        {"empty host", [](zept_client_config_t& c) { c.host = ""; }},
        {"both address families excluded", [](zept_client_config_t& c) { c.ipv4_only = c.ipv6_only = 1; }},
        {"no phase", [](zept_client_config_t& c) {
             c.rtt_tcp_enabled = c.rtt_udp_enabled = c.downlink_enabled = c.uplink_enabled = 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zept_client_config_t record = config();
        c.change(record);
        zept_client_t* handle = reinterpret_cast<zept_client_t*>(0x1);
        EXPECT_EQ(zept_client_init(&record, &handle), -1);
        EXPECT_EQ(handle, reinterpret_cast<zept_client_t*>(0x1));
    }
    zept_client_t* handle = nullptr;
    EXPECT_EQ(zept_client_init(nullptr, &handle), -1);
    const zept_client_config_t record = config();
    EXPECT_EQ(zept_client_init(&record, nullptr), -1);
    EXPECT_EQ(zept_client_run(nullptr, onProgress, onResult, onError), -1);
    zept_client_free(nullptr);
    EXPECT_TRUE(results.empty() && errors.empty());
}

TEST_F(ZeptClientDouble, CannedRunDeliversEveryPhaseInOrderThenTheResult) {
    const zept_client_config_t record = config();
    zept_client_t* handle = nullptr;
    ASSERT_EQ(zept_client_init(&record, &handle), 0);
    EXPECT_EQ(zept_client_run(handle, onProgress, onResult, onError), 0);
    runReturned = true;
    zept_client_free(handle);
    EXPECT_EQ(phases, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], zept_client_double::cannedResultJson());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(zept_client_double::observed().configs.at(0).token, "a-token");
}

TEST_F(ZeptClientDouble, TokenFailuresReachTheErrorCallback) {
    const struct {
        const char* token;
        const char* secret;
        std::string message;
    } cases[] = {
        {"", nullptr, zept_client_double::invalidTokenMessage},
        {nullptr, nullptr, zept_client_double::noCredentialsMessage},
        {"refused-token", nullptr, zept_client_double::Script{}.refusalMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        errors.clear();
        zept_client_config_t record = config(c.token);
        record.secret_key = c.secret;
        zept_client_t* handle = nullptr;
        ASSERT_EQ(zept_client_init(&record, &handle), 0);
        EXPECT_EQ(zept_client_run(handle, onProgress, onResult, onError), -1);
        zept_client_free(handle);
        EXPECT_EQ(errors, std::vector<std::string>{c.message});
    }
    EXPECT_TRUE(phases.empty());
    EXPECT_TRUE(results.empty());
}

// The one way to stop a run is to free the client from another thread while
// the run blocks; no record follows, and free returns only once the run is out.
TEST_F(ZeptClientDouble, FreeFromAnotherThreadStopsABlockingRun) {
    auto script = zept_client_double::cannedScript();
    script.progressGap = std::chrono::milliseconds(50);
    script.runUntilStopped = true;
    zept_client_double::setScript(script);
    const zept_client_config_t record = config();
    zept_client_t* handle = nullptr;
    ASSERT_EQ(zept_client_init(&record, &handle), 0);
    auto run = std::async(std::launch::async, [handle] {
        const int32_t code = zept_client_run(handle, onProgress, onResult, onError);
        runReturned = true;
        return code;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const auto start = std::chrono::steady_clock::now();
    zept_client_free(handle);
    EXPECT_LT(std::chrono::steady_clock::now() - start, tervane::testing::scaled(std::chrono::seconds(1), std::chrono::seconds(3)));
    ASSERT_EQ(run.wait_for(tervane::testing::scaled(std::chrono::seconds(2))), std::future_status::ready);
    EXPECT_EQ(run.get(), -1);
    EXPECT_EQ(errors, std::vector<std::string>{zept_client_double::stoppedMessage});
    EXPECT_LT(phases.size(), 6u);
    EXPECT_EQ(recordsAfterReturn, 0);
    EXPECT_EQ(zept_client_double::observed().stoppedRuns, 1);
}

}  // namespace
