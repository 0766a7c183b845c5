// The HTTP proxy test against an nginx that the test starts on loopback with
// files of its own: a whole file, a byte range, an empty range, an empty body,
// a slow body, error statuses, HTTPS verified with the test CA; and against
// ports where nobody answers or nobody listens.

#include <Poco/DigestStream.h>
#include <Poco/MD5Engine.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/NginxPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "support/FreePort.h"
#include "support/TimeFactor.h"
#include "tasks/HttpProxyTask.h"
#include "tasks/QosTaskConfigurations.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::NginxPeer;
using tervane::testing::TrustedTestCertificates;

namespace {

// The TLS clients read the trust store: SSL_CERT_FILE names the test CA before any test.
const auto* const trusted = ::testing::AddGlobalTestEnvironment(new TrustedTestCertificates);

std::string md5Of(const std::string& bytes) {
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::unique_ptr<HttpProxyTaskConfiguration> configurationFor(std::optional<std::string> url,
                                                             std::optional<std::string> range = std::nullopt) {
    auto configuration = std::make_unique<HttpProxyTaskConfiguration>();
    configuration->qostest = "HTTP_PROXY";
    configuration->qos_test_uid = "91";
    configuration->url = std::move(url);
    configuration->range = std::move(range);
    configuration->download_timeout = "1";
    configuration->conn_timeout = "1";
    return configuration;
}

const HttpProxyTaskResult& asHttp(const std::unique_ptr<TaskResult>& result) {
    return dynamic_cast<const HttpProxyTaskResult&>(*result);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(HttpProxyTask, FetchesWhatNginxServes) {
    if (const auto reason = NginxPeer::unavailableReason()) GTEST_SKIP() << *reason;
    NginxPeer::Options options;
    options.tls = TrustedTestCertificates::certificates().server();
    options.slowBytesPerSecond = 4096;
    NginxPeer nginx(options);
    const auto files = NginxPeer::standardFiles();
    const std::string& file = files.at("file.bin");

    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> range;
        std::string status;
        std::string body;
    };
    const Case cases[] = {
        {"whole file", nginx.url("file.bin"), std::nullopt, "200", file},
        {"byte range", nginx.url("file.bin"), "bytes=0-99", "206", file.substr(0, 100)},
        {"range in the middle", nginx.url("file.bin"), "bytes=500-509", "206", file.substr(500, 10)},
        {"empty range sends none", nginx.url("file.bin"), "", "200", file},
        {"empty body", nginx.url("empty"), std::nullopt, "200", ""},
        {"slow body", nginx.url("slow/file.bin"), std::nullopt, "200", files.at("slow/file.bin")},
        {"missing file", nginx.url("nothing-here"), std::nullopt, "404", std::string()},
        {"server error", nginx.url("status/500"), std::nullopt, "500", "failure\n"},
        {"over TLS", nginx.tlsUrl("file.bin"), "bytes=0-99", "206", file.substr(0, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = configurationFor(c.url, c.range);
        auto task = HttpProxyTask::createInstance(configuration.get());
        task->runTask();
        EXPECT_EQ(task->status, TASK_STATUS_OK);
        const auto result = task->getResult();
        ASSERT_NE(result, nullptr);
        const auto& http = asHttp(result);
        EXPECT_EQ(http.status, "OK");
        EXPECT_EQ(http.objective_id, 91u);
        EXPECT_EQ(http.http_result_status, c.status);
        EXPECT_EQ(http.http_objective_url, c.url);
        EXPECT_EQ(http.http_objective_range, c.range);
        if (c.status != "404") {
            EXPECT_EQ(http.http_result_length, std::to_string(c.body.size()));
            EXPECT_EQ(http.http_result_hash, md5Of(c.body));
        }
        ASSERT_TRUE(http.http_result_header.has_value());
        const auto lines = linesOf(*http.http_result_header);
        EXPECT_FALSE(lines.empty());
        for (const auto& line : lines) {
            EXPECT_NE(line.find(": "), std::string::npos) << line;
        }
        if (c.status == "200" || c.status == "206") {
            // In the order nginx sent them.
            const auto type = std::find_if(lines.begin(), lines.end(),
                                           [](const std::string& l) { return l.rfind("Content-Type: ", 0) == 0; });
            const auto length = std::find(lines.begin(), lines.end(), "Content-Length: " + std::to_string(c.body.size()));
            ASSERT_NE(type, lines.end()) << *http.http_result_header;
            ASSERT_NE(length, lines.end()) << *http.http_result_header;
            EXPECT_LT(type - lines.begin(), length - lines.begin());
        }
    }
    EXPECT_EQ(md5Of(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// A run starts the tests of one concurrency group at once: HTTPS exchanges on
// several threads must not share what a TLS connection changes. Rounds of
// several tests at once, so that the thread sanitizer sees many overlapping
// handshakes.
TEST(HttpProxyTask, SeveralHttpsTestsAtOnce) {
    if (const auto reason = NginxPeer::unavailableReason()) GTEST_SKIP() << *reason;
    NginxPeer::Options options;
    options.tls = TrustedTestCertificates::certificates().server();
    NginxPeer nginx(options);
    const std::string expected = NginxPeer::standardFiles().at("file.bin").substr(0, 100);
    constexpr int rounds = 10;
    constexpr int atOnce = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<HttpProxyTaskConfiguration>> configurations;
        std::vector<std::unique_ptr<HttpProxyTask>> tasks;
        for (int i = 0; i < atOnce; ++i) {
            configurations.push_back(configurationFor(nginx.tlsUrl("file.bin"), "bytes=0-99"));
            tasks.push_back(HttpProxyTask::createInstance(configurations.back().get()));
        }
        std::vector<std::thread> threads;
        for (auto& task : tasks) {
            threads.emplace_back([&task] { task->runTask(); });
        }
        for (auto& thread : threads) thread.join();
        for (auto& task : tasks) {
            EXPECT_EQ(task->status, TASK_STATUS_OK);
            const auto result = task->getResult();
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(asHttp(result).http_result_status, "206");
            EXPECT_EQ(asHttp(result).http_result_hash, md5Of(expected));
        }
    }
}

TEST(HttpProxyTask, TlsWithAWrongHostIsAnError) {
    if (const auto reason = NginxPeer::unavailableReason()) GTEST_SKIP() << *reason;
    NginxPeer::Options options;
    options.tls = TrustedTestCertificates::certificates().wrongHost();
    NginxPeer nginx(options);
    auto configuration = configurationFor(nginx.tlsUrl("file.bin"));
    auto task = HttpProxyTask::createInstance(configuration.get());
    try {
        task->doRunTask();
        ADD_FAILURE() << "fetched from a server with another host's certificate";
    } catch (const TaskException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error during request: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(task->getResult(), nullptr);
}

TEST(HttpProxyTask, NobodyListeningIsAnErrorAndSilenceATimeOut) {
    // Nobody listens: refused at once.
    const auto port = tervane::testing::freeLoopbackPortBelowEphemeralRange();
    auto refused = configurationFor("http://127.0.0.1:" + std::to_string(port) + "/x");
    auto task = HttpProxyTask::createInstance(refused.get());
    EXPECT_THROW(task->doRunTask(), TaskException);
    EXPECT_EQ(task->getResult(), nullptr);

    // A listener that never accepts: the system completes the connection,
    // the request goes out, and no answer ever comes.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto silent = configurationFor("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
    auto waiting = HttpProxyTask::createInstance(silent.get());
    const auto started = std::chrono::steady_clock::now();
    try {
        waiting->doRunTask();
        ADD_FAILURE() << "an answer came";
    } catch (const TaskTimeoutException& e) {
        EXPECT_STREQ(e.what(), "Timeout during request");
    }
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(listener);
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 9s + tervane::testing::scaled(11s));
    EXPECT_EQ(waiting->getResult(), nullptr);
}

TEST(HttpProxyTask, HeaderTextAndDigest) {
    const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/plain"},
                                                                      {"Content-Length", "3"}};
    EXPECT_EQ(HttpProxyTask::headersToString(headers.begin(), headers.end()),
              "Content-Type: text/plain\nContent-Length: 3\n");
    EXPECT_EQ(HttpProxyTask::headersToString(headers.end(), headers.end()), "");
    EXPECT_EQ(HttpProxyTask::getMd5Hash(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(HttpProxyTask::getMd5Hash("The quick brown fox jumps over the lazy dog"),
              "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(HttpProxyTask::getMd5Hash(std::string("\0\xff", 2)), md5Of(std::string("\0\xff", 2)));
}

TEST(HttpProxyTask, FactoryShapeAndConfigurationErrors) {
    HttpProxyTaskConfiguration configuration;
    EXPECT_TRUE(HttpProxyTask::canHandleTestRequest(&configuration));
    EXPECT_FALSE(HttpProxyTask::canHandleTestRequest(nullptr));
    DnsTaskConfiguration other;
    EXPECT_FALSE(HttpProxyTask::canHandleTestRequest(&other));
    auto task = HttpProxyTask::createInstance(&configuration);
    EXPECT_EQ(task->name(), "HTTP_PROXY");
    EXPECT_EQ(task->status, TASK_STATUS_NOT_RUN);
    EXPECT_FALSE(task->hasControlServerConnection());
    EXPECT_STREQ(HttpProxyTask::RANGE_HEADER, "range");
    EXPECT_EQ(task->getResult(), nullptr);
    try {
        task->doRunTask();
        ADD_FAILURE() << "ran without a url";
    } catch (const TaskException& e) {
        EXPECT_STREQ(e.what(), "No url provided");
    }
    HttpProxyTask unconfigured;
    try {
        unconfigured.doRunTask();
        ADD_FAILURE() << "ran";
    } catch (const TaskException& e) {
        EXPECT_STREQ(e.what(), "No configuration provided");
    }
    HttpProxyTask wrongType;
    wrongType.configure(&other);
    EXPECT_THROW(wrongType.doRunTask(), TaskException);
    auto unparsable = configurationFor("http://[not a host/x");
    auto bad = HttpProxyTask::createInstance(unparsable.get());
    EXPECT_THROW(bad->doRunTask(), TaskException);
}

}  // namespace
