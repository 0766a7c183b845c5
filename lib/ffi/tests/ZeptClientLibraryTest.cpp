// The shared library behind the flat interface, against the measurement peer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <memory>

#include "support/MeasurementPeerProcess.h"
#include "support/TimeFactor.h"
#include "zept_client.h"

namespace {

using namespace std::chrono_literals;
using tervane::testing::scaled;

// The measurement peer as a process of its own: the library holds its own copy of the
// protocol's generated code, which must not meet a second one in the same process.
class PeerProcess : public tervane::testing::MeasurementPeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> extra = {})
        : MeasurementPeerProcess(VYL_MEASUREMENT_PEER_BIN, withDefaults(std::move(extra)), "zept-library-") {}

private:
    static std::vector<std::string> withDefaults(std::vector<std::string> extra) {
        std::vector<std::string> arguments = {"--chunk-size", "8192", "--secret", "library-test-secret"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }
};

constexpr const char* secret = "library-test-secret";

struct Seen {
    std::mutex mutex;
    std::vector<zept_client_measurement_status_t> records;
    std::vector<std::thread::id> progressThreads;
    std::vector<std::string> results;
    std::vector<std::string> errors;
    std::thread::id callbackThread;
};
Seen* seen = nullptr;

void onProgress(const zept_client_measurement_status_t* status) {
    std::lock_guard lock(seen->mutex);
    seen->records.push_back(*status);
    seen->progressThreads.push_back(std::this_thread::get_id());
}
void onResult(const char* json) {
    std::lock_guard lock(seen->mutex);
    seen->results.emplace_back(json);
    seen->callbackThread = std::this_thread::get_id();
}
void onError(const char* message) {
    std::lock_guard lock(seen->mutex);
    seen->errors.emplace_back(message);
    seen->callbackThread = std::this_thread::get_id();
}

// The fenced JSON blocks of lib/ffi/README.md's section on the result document, in order.
std::vector<nlohmann::json> documentedResult() {
    std::ifstream in(ZEPT_FFI_README);
    std::string line;
    bool inSection = false;
    bool inBlock = false;
    std::string block;
    std::vector<nlohmann::json> blocks;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            inSection = line == "## The result document";
        } else if (inSection && line == "```json") {
            inBlock = true;
            block.clear();
        } else if (inBlock && line == "```") {
            inBlock = false;
            blocks.push_back(nlohmann::json::parse(block));
        } else if (inBlock) {
            block += line + "\n";
        }
    }
    return blocks;
}

std::string kindOf(const nlohmann::json& value) {
    if (value.is_number_integer()) return "integer";
    if (value.is_number_float()) return "fraction";
    return value.type_name();
}

bool allNumbered(const nlohmann::json& object) {
    return !object.empty() && std::all_of(object.items().begin(), object.items().end(), [](const auto& member) {
        return !member.key().empty() && member.key().find_first_not_of("0123456789") == std::string::npos;
    });
}

// Where `actual` has another shape than `documented`: other members, or values of another kind
// (an integer is not a fraction). Each element of an array has the shape of one of the
// documented elements, and each documented element is met (they show the variants, such as a
// lost ping's); an object whose documented members are all numbered (per connection) may hold
// any numbered members, each of the first one's shape.
void compareShape(const nlohmann::json& documented, const nlohmann::json& actual, const std::string& path,
                  std::vector<std::string>& differences) {
    if (kindOf(documented) != kindOf(actual)) {
        differences.push_back(path + ": " + kindOf(actual) + ", documented " + kindOf(documented));
        return;
    }
    if (documented.is_object() && allNumbered(documented)) {
        if (!allNumbered(actual)) {
            differences.push_back(path + ": members not numbered: " + actual.dump());
        }
        for (const auto& member : actual.items()) {
            compareShape(documented.begin().value(), member.value(), path + "." + member.key(), differences);
        }
    } else if (documented.is_object()) {
        for (const auto& member : documented.items()) {
            if (!actual.contains(member.key())) {
                differences.push_back(path + "." + member.key() + ": missing");
            } else {
                compareShape(member.value(), actual[member.key()], path + "." + member.key(), differences);
            }
        }
        for (const auto& member : actual.items()) {
            if (!documented.contains(member.key())) {
                differences.push_back(path + "." + member.key() + ": not documented");
            }
        }
    } else if (documented.is_array()) {
        std::vector<bool> met(documented.size(), false);
        for (std::size_t i = 0; i < actual.size(); ++i) {
            bool matched = false;
            for (std::size_t k = 0; k < documented.size(); ++k) {
                std::vector<std::string> mismatch;
                compareShape(documented[k], actual[i], path, mismatch);
                if (mismatch.empty()) {
                    met[k] = matched = true;
                }
            }
            if (!matched) {
                differences.push_back(path + "[" + std::to_string(i) + "]: no documented shape: " + actual[i].dump());
            }
        }
        for (std::size_t k = 0; k < documented.size(); ++k) {
            if (!met[k]) {
                differences.push_back(path + ": no element like the documented " + documented[k].dump());
            }
        }
    }
}

// The documented shape, less a ping series' jitter figures where the run's own round-trip times
// give none: the jitter takes the steps up from one time to the next, so times that only fall
// (a loaded peer answering a backlog at once) leave every jitter figure out.
nlohmann::json withTheJitterThatCanBeTaken(const nlohmann::json& documented, const nlohmann::json& actual) {
    nlohmann::json shape = documented;
    for (const char* series : {"rtt_tcp", "rtt_udp"}) {
        if (!shape.contains(series) || !actual.contains(series) || !actual[series].contains("rtts")) {
            continue;
        }
        std::vector<std::uint64_t> times;
        for (const auto& ping : actual[series]["rtts"]) {
            if (ping.contains("rtt_ns")) {
                times.push_back(ping["rtt_ns"].get<std::uint64_t>());
            }
        }
        bool stepUp = false;
        for (std::size_t k = 1; k < times.size(); ++k) {
            stepUp = stepUp || times[k] >= times[k - 1];
        }
        if (!stepUp) {
            for (const char* figure : {"min", "max", "avg", "med", "std_dev", "var"}) {
                shape[series].erase(std::string("jitter_") + figure + "_ns");
            }
        }
    }
    return shape;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

class ZeptClientLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = std::make_unique<PeerProcess>();
        seen = &seen_;
    }
    void TearDown() override { seen = nullptr; }

    zept_client_config_t config() const {
        zept_client_config_t c{};
        c.host = "127.0.0.1";
        c.tcp_port = peer_->port();
        c.udp_port = peer_->udpPort();
        c.progress_interval_ms = 100;
        c.rtt_tcp_enabled = c.rtt_udp_enabled = c.downlink_enabled = c.uplink_enabled = 1;
        c.rtt_tcp_payload_size = 5;
        c.rtt_tcp_num_pings = 5;
        c.rtt_tcp_delay_ms = 10;
        c.rtt_tcp_timeout_s = 5;
        c.rtt_udp_payload_size = 32;
        c.rtt_udp_num_pings = 20;
        c.rtt_udp_delay_ms = 2;
        c.rtt_udp_timeout_s = 5;
        c.downlink_pretest_duration_s = 1;
        c.downlink_duration_s = 1;
        c.downlink_connections = 4;
        c.uplink_pretest_duration_s = 1;
        c.uplink_duration_s = 1;
        c.uplink_connections = 4;
        c.secret_key = secret;
        return c;
    }

    std::unique_ptr<PeerProcess> peer_;
    Seen seen_;
};

TEST_F(ZeptClientLibrary, BadConfigurationsAreRefusedAndLeaveTheHandleAlone) {
    const char invalidUtf8[] = {'h', static_cast<char>(0xC3), static_cast<char>(0x28), 0};
    const char overlong[] = {static_cast<char>(0xC0), static_cast<char>(0xAF), 0};
    const char surrogate[] = {static_cast<char>(0xED), static_cast<char>(0xA0), static_cast<char>(0x80), 0};
    // Each refusal says why, as a warning on standard error (no log sink is attached here).
    struct Case {
        const char* name;
        std::function<void(zept_client_config_t&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"null host", [](auto& c) { c.host = nullptr; }, "host is null"},
        {"empty host", [](auto& c) { c.host = ""; }, "host not set"},
        {"host not UTF-8", [&](auto& c) { c.host = invalidUtf8; }, "host is not UTF-8"},
        {"host with an overlong form", [&](auto& c) { c.host = overlong; }, "host is not UTF-8"},
        {"host with a surrogate", [&](auto& c) { c.host = surrogate; }, "host is not UTF-8"},
        {"token not UTF-8", [&](auto& c) { c.secret_key = nullptr; c.token = invalidUtf8; }, "token is not UTF-8"},
        {"secret not UTF-8", [&](auto& c) { c.secret_key = invalidUtf8; }, "secret_key is not UTF-8"},
        {"token and secret", [](auto& c) { c.token = "a-token"; }, "token and secret_key are mutually exclusive"},
        {"zero TCP port", [](auto& c) { c.tcp_port = 0; }, "TCP port can not be 0"},
        {"zero UDP port", [](auto& c) { c.udp_port = 0; }, "UDP port can not be 0"},
        {"zero UDP payload", [](auto& c) { c.rtt_udp_payload_size = 0; }, "UDP payload size can not be 0"},
        {"both address families excluded", [](auto& c) { c.ipv4_only = c.ipv6_only = 1; },
         "options ipv4 and ipv6 are mutually exclusive"},
        {"no phase", [](auto& c) { c.rtt_tcp_enabled = c.rtt_udp_enabled = c.downlink_enabled = c.uplink_enabled = 0; },
         "at least one testphase must be enabled"},
        {"no downlink connections", [](auto& c) { c.downlink_connections = 0; },
         "number of downlink connections can not be 0"},
        // The downlink pretest runs ahead of the TCP pings over the downlink connections: without
        // one, a run would measure nothing and report that as a success.
        {"TCP pings without downlink connections", [](auto& c) { c.downlink_enabled = 0; c.downlink_connections = 0; },
         "number of downlink connections can not be 0"},
        {"TCP pings without downlink connections, no pretest",
         [](auto& c) {
             c.downlink_enabled = 0;
             c.downlink_connections = 0;
             c.allow_zero_downlink_pretest = 1;
             c.downlink_pretest_duration_s = 0;
         },
         "number of downlink connections can not be 0"},
        {"no uplink connections", [](auto& c) { c.uplink_connections = 0; }, "number of uplink connections can not be 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = config();
        c.change(record);
        auto* const untouched = reinterpret_cast<zept_client_t*>(0x1);
        zept_client_t* handle = untouched;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(zept_client_init(&record, &handle), -1);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(logged, std::string("zept_client_init refused the configuration: ") + c.reason + "\n");
        EXPECT_EQ(handle, untouched);
    }
    auto record = config();
    zept_client_t* handle = nullptr;
    EXPECT_EQ(zept_client_init(nullptr, &handle), -1);
    EXPECT_EQ(zept_client_init(&record, nullptr), -1);
    EXPECT_EQ(zept_client_run(nullptr, onProgress, onResult, onError), -1);
    zept_client_free(nullptr);
    // Valid: no token and no secret, and a host of more than ASCII.
    record.secret_key = nullptr;
    record.host = "h\xC3\xA9";
    ASSERT_EQ(zept_client_init(&record, &handle), 0);
    zept_client_free(handle);
    EXPECT_TRUE(seen_.results.empty() && seen_.errors.empty());
}

TEST_F(ZeptClientLibrary, RunGivesEveryPartAndProgressInOrder) {
    auto record = config();
    zept_client_t* handle = nullptr;
    ASSERT_EQ(zept_client_init(&record, &handle), 0);
    EXPECT_EQ(zept_client_run(handle, onProgress, onResult, onError), 0);
    zept_client_free(handle);
    std::lock_guard lock(seen_.mutex);
    ASSERT_EQ(seen_.results.size(), 1u);
    EXPECT_TRUE(seen_.errors.empty());
    EXPECT_EQ(seen_.callbackThread, std::this_thread::get_id());
    const auto doc = nlohmann::json::parse(seen_.results[0]);
    EXPECT_EQ(seen_.results[0].find_first_of(" \n"), std::string::npos);  // compact
    for (const char* part : {"rtt_tcp", "rtt_udp", "dl", "ul"}) {
        EXPECT_TRUE(doc.contains(part)) << part;
    }
    EXPECT_EQ(doc["dl"]["raw_data"].size(), 4u);
    EXPECT_EQ(doc["ul"]["raw_data"].size(), 4u);
    ASSERT_FALSE(seen_.records.empty());
    // The measured values as the header gives them, 0 where a record carries none: the TCP
    // mean only in the record that closes RTT TCP (its last), a rate only in its own test's
    // records and the result's own at 100 %, no UDP mean at all.
    const uint64_t tcpMean = doc["rtt_tcp"]["rtt_avg_ns"].get<uint64_t>();
    const uint64_t downRate = doc["dl"]["bps"].get<uint64_t>();
    const uint64_t upRate = doc["ul"]["bps"].get<uint64_t>();
    EXPECT_GT(tcpMean, 0u);
    EXPECT_GT(downRate, 0u);
    EXPECT_GT(upRate, 0u);
    std::size_t closesTcp = seen_.records.size();
    for (std::size_t i = 0; i < seen_.records.size(); ++i) {
        if (seen_.records[i].phase == ZEPT_CLIENT_PHASE_RTT_TCP) closesTcp = i;
    }
    ASSERT_LT(closesTcp, seen_.records.size()) << "no record of RTT TCP";
    EXPECT_EQ(seen_.records[closesTcp].phase_progress, 100.0f);
    int downAtEnd = 0;
    int upAtEnd = 0;
    for (std::size_t i = 0; i < seen_.records.size(); ++i) {
        const auto& r = seen_.records[i];
        SCOPED_TRACE("record " + std::to_string(i) + " of phase " + std::to_string(r.phase) + " at " +
                     std::to_string(r.phase_progress) + " %");
        EXPECT_NE(seen_.progressThreads[i], std::this_thread::get_id());
        EXPECT_EQ(r.rtt_tcp_avg_ns, i == closesTcp ? tcpMean : 0u);
        EXPECT_EQ(r.rtt_udp_avg_ns, 0u);
        const bool down = r.phase == ZEPT_CLIENT_PHASE_DOWNLINK_TEST;
        const bool up = r.phase == ZEPT_CLIENT_PHASE_UPLINK_TEST;
        if (!down || r.phase_progress == 0.0f) {
            EXPECT_EQ(r.downlink_bps, 0.0f);
        } else if (r.phase_progress == 100.0f) {
            EXPECT_EQ(static_cast<uint64_t>(r.downlink_bps), downRate);
            ++downAtEnd;
        }
        if (!up || r.phase_progress == 0.0f) {
            EXPECT_EQ(r.uplink_bps, 0.0f);
        } else if (r.phase_progress == 100.0f) {
            EXPECT_EQ(static_cast<uint64_t>(r.uplink_bps), upRate);
            ++upAtEnd;
        }
        if (i > 0) {
            EXPECT_LE(seen_.records[i - 1].phase, r.phase);
            EXPECT_LE(seen_.records[i - 1].total_progress, r.total_progress + 1e-3f);
        }
    }
    EXPECT_EQ(downAtEnd, 1);
    EXPECT_EQ(upAtEnd, 1);
    EXPECT_TRUE(std::any_of(seen_.records.begin(), seen_.records.end(),
                            [](const auto& r) { return r.phase == ZEPT_CLIENT_PHASE_RTT_UDP; }));
    EXPECT_FLOAT_EQ(seen_.records.back().total_progress, 100.0f);
    EXPECT_EQ(seen_.records.back().phase, static_cast<uint32_t>(ZEPT_CLIENT_PHASE_UPLINK_TEST));
}

// The document of a real run has the members and the kinds of values that lib/ffi/README.md
// shows: a whole run (with a lost and two swapped UDP pings, so that each element form of
// "rtts" comes), and one whose upload the server refuses ("errors" in place of "ul").
TEST_F(ZeptClientLibrary, TheResultDocumentIsTheOneTheReadmeShows) {
    const auto blocks = documentedResult();
    ASSERT_EQ(blocks.size(), 2u) << "the README's result document and its \"errors\" example";
    const nlohmann::json& whole = blocks[0];
    nlohmann::json failedUpload = whole;
    failedUpload.erase("ul");
    failedUpload["errors"] = blocks[1].at("errors");
    const struct {
        const char* name;
        std::vector<std::string> peer;
        const nlohmann::json& documented;
    } cases[] = {
        {"every phase", {"--udp-drop", "3", "--udp-delay", "5"}, whole},
        {"a refused upload", {"--udp-drop", "3", "--udp-delay", "5", "--fault", "uplink-test=error-answer"},
         failedUpload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_ = std::make_unique<PeerProcess>(c.peer);
        seen_.results.clear();
        auto record = config();
        zept_client_t* handle = nullptr;
        ASSERT_EQ(zept_client_init(&record, &handle), 0);
        EXPECT_EQ(zept_client_run(handle, nullptr, onResult, onError), 0);
        zept_client_free(handle);
        ASSERT_EQ(seen_.results.size(), 1u);
        const auto actual = nlohmann::json::parse(seen_.results[0]);
        std::vector<std::string> differences;
        compareShape(withTheJitterThatCanBeTaken(c.documented, actual), actual, "result", differences);
        EXPECT_TRUE(differences.empty()) << joined(differences) << seen_.results[0];
    }
}

// A server that dies while the upload writes: the phase's text says what the write met, in the
// system's words, after the write's own.
TEST_F(ZeptClientLibrary, AServerKilledDuringTheUploadGivesTheSystemsReason) {
    auto record = config();
    record.rtt_tcp_enabled = record.rtt_udp_enabled = record.downlink_enabled = 0;
    record.uplink_duration_s = 5;
    zept_client_t* handle = nullptr;
    ASSERT_EQ(zept_client_init(&record, &handle), 0);
    std::atomic<bool> done{false};
    std::thread killer([&] {
        const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(seen_.mutex);
                if (std::any_of(seen_.records.begin(), seen_.records.end(), [](const auto& r) {
                        return r.phase == ZEPT_CLIENT_PHASE_UPLINK_TEST && r.uplink_bps > 0;
                    })) {
                    break;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        peer_->kill();
    });
    EXPECT_EQ(zept_client_run(handle, onProgress, onResult, onError), 0);
    done = true;
    killer.join();
    zept_client_free(handle);
    std::lock_guard lock(seen_.mutex);
    ASSERT_EQ(seen_.results.size(), 1u) << (seen_.errors.empty() ? "" : seen_.errors[0]);
    const auto doc = nlohmann::json::parse(seen_.results[0]);
    EXPECT_FALSE(doc.contains("ul"));
    const std::string error = doc["errors"].value("ul", "");
    EXPECT_TRUE(error == "failed to write random data: Broken pipe" ||
                error == "failed to write random data: Connection reset by peer")
        << seen_.results[0];
}

TEST_F(ZeptClientLibrary, ErrorsReachTheErrorCallbackOnTheCallingThread) {
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{"--refuse-token"});
    auto record = config();
    zept_client_t* handle = nullptr;
    ASSERT_EQ(zept_client_init(&record, &handle), 0);
    // Without a progress callback nothing but the error comes.
    EXPECT_EQ(zept_client_run(handle, nullptr, onResult, onError), -1);
    zept_client_free(handle);
    std::lock_guard lock(seen_.mutex);
    ASSERT_EQ(seen_.errors.size(), 1u);
    EXPECT_NE(seen_.errors[0].find("invalid token"), std::string::npos) << seen_.errors[0];
    EXPECT_TRUE(seen_.results.empty());
    EXPECT_TRUE(seen_.records.empty());
    EXPECT_EQ(seen_.callbackThread, std::this_thread::get_id());
}

// Free from another thread while the run blocks: the run ends long before its own end (every
// phase here would run for 30 s or more), and the client goes only after the run has left it: no
// progress record comes once free has returned (the thread sanitizer build checks the rest).
// zept_client_run itself may return after free, as it calls the error callback on its way out.
TEST_F(ZeptClientLibrary, FreeFromAnotherThreadStopsABlockingRun) {
    struct Case {
        const char* name;
        uint32_t phase;
        std::function<void(zept_client_config_t&)> change;
    };
    const Case cases[] = {
        {"downlink pretest", ZEPT_CLIENT_PHASE_DOWNLINK_PRETEST, [](auto&) {}},
        {"a long UDP series", ZEPT_CLIENT_PHASE_RTT_UDP,
         [](auto& c) {
             c.rtt_udp_num_pings = 10000;  // 20 s of pings 2 ms apart, within the 30 s time box
             c.rtt_udp_timeout_s = 30;
         }},
        {"downlink test", ZEPT_CLIENT_PHASE_DOWNLINK_TEST, [](auto&) {}},
        // A free during the pause between two pings ends the pause.
        {"TCP pings 10 s apart", ZEPT_CLIENT_PHASE_RTT_TCP,
         [](auto& c) {
             c.rtt_tcp_num_pings = 3;
             c.rtt_tcp_delay_ms = 10000;
             c.rtt_tcp_timeout_s = 30;
         }},
        {"UDP pings 10 s apart", ZEPT_CLIENT_PHASE_RTT_UDP,
         [](auto& c) {
             c.rtt_udp_num_pings = 3;
             c.rtt_udp_delay_ms = 10000;
             c.rtt_udp_timeout_s = 30;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t phase = c.phase;
        seen_.records.clear();
        seen_.errors.clear();
        auto record = config();
        record.downlink_duration_s = record.uplink_duration_s = 30;
        c.change(record);
        zept_client_t* handle = nullptr;
        ASSERT_EQ(zept_client_init(&record, &handle), 0);
        std::thread runner([&] { EXPECT_EQ(zept_client_run(handle, onProgress, onResult, onError), -1); });
        const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
        for (;;) {
            {
                std::lock_guard lock(seen_.mutex);
                if (!seen_.records.empty() && seen_.records.back().phase == phase) {
                    break;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the phase did not come";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        // Well into the phase (for the far-apart pings: into the pause after the first one).
        std::this_thread::sleep_for(300ms);
        const auto freedAt = std::chrono::steady_clock::now();
        zept_client_free(handle);
        const auto freeReturned = std::chrono::steady_clock::now();
        std::size_t recordsAtFree = 0;
        {
            std::lock_guard lock(seen_.mutex);
            recordsAtFree = seen_.records.size();
        }
        // The stop is polled every 10 ms; the rest is room for a loaded machine, kept well below
        // the 30 s a run that missed the stop would still take.
        EXPECT_LT(freeReturned - freedAt, std::min<std::chrono::milliseconds>(scaled(5s), 20s));
        runner.join();
        std::lock_guard lock(seen_.mutex);
        EXPECT_EQ(seen_.records.size(), recordsAtFree) << "a progress record came after the client was released";
        ASSERT_EQ(seen_.errors.size(), 1u);
        EXPECT_EQ(seen_.errors[0], "aborted on timeout or user request");
    }
}

}  // namespace
