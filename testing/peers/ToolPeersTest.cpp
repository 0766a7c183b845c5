// The tool peers a test starts: a program in a process group of its own that
// only it stops; dnsmasq answering from its own records (asked through c-ares,
// as the DNS test asks, and through a plain query); nginx serving a file,
// ranges, an empty body, a slow body and TLS with the test CA. Each test of
// a missing program is skipped with the reason.

#include <Poco/Exception.h>
#include <Poco/MD5Engine.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <ares.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/ChildProcess.h"
#include "peers/DnsmasqPeer.h"
#include "peers/NginxPeer.h"
#include "peers/TestCertificates.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"

using namespace std::chrono_literals;
using tervane::testing::ChildProcess;
using tervane::testing::DnsmasqPeer;
using tervane::testing::NginxPeer;
using tervane::testing::SilentUdpServer;
using tervane::testing::TempDir;
using tervane::testing::TestCertificates;

namespace {

// Gone, or a zombie waiting for whoever inherited it.
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(ToolPeersTest, ChildProcessStopsItsOwnGroupAndNothingElse) {
    const TempDir dir;
    const auto sleep = ChildProcess::findProgram("sleep");
    const auto shell = ChildProcess::findProgram("sh");
    ASSERT_TRUE(sleep && shell);

    ChildProcess bystander({sleep->string(), "30"}, dir / "bystander.log");
    // A program that ignores SIGTERM and leaves a child of its own in its group.
    const auto grandchildFile = dir / "grandchild.pid";
    ChildProcess stubborn({shell->string(), "-c",
                           "trap '' TERM; " + sleep->string() + " 30 & echo $! > " + grandchildFile.string() + "; wait"},
                          dir / "stubborn.log");
    EXPECT_NE(stubborn.processGroup(), bystander.processGroup());
    ASSERT_TRUE(tervane::testing::eventually([&] {
        std::error_code missing;
        return std::filesystem::file_size(grandchildFile, missing) > 0 && !missing;
    }));
    pid_t grandchild = 0;
    std::ifstream(grandchildFile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::getpgid(grandchild), stubborn.processGroup()) << "the grandchild shares the group";

    const auto before = std::chrono::steady_clock::now();
    stubborn.stop(300ms);
    // Without the kill after the grace, the grandchild's sleep would hold it 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 300ms + tervane::testing::scaled(2700ms, 15s));
    EXPECT_FALSE(stubborn.running());
    EXPECT_EQ(stubborn.exitStatus(), 128 + SIGKILL) << "SIGTERM ignored, so killed after the grace";
    EXPECT_TRUE(tervane::testing::eventually([&] { return processEnded(grandchild); }));

    EXPECT_TRUE(bystander.running()) << "another group is left alone";
    bystander.stop();
    EXPECT_EQ(bystander.exitStatus(), 128 + SIGTERM);
    bystander.stop();  // again: nothing to do

    EXPECT_FALSE(ChildProcess::findProgram("/nonexistent/program"));
    EXPECT_THROW(ChildProcess({"/nonexistent/program"}, dir / "none.log"), std::system_error);
}

// ---- dnsmasq, asked through c-ares -------------------------------------------

class Resolver {
public:
    explicit Resolver(const std::string& server, int timeoutMs = 1000) {
        ares_library_init(ARES_LIB_INIT_ALL);
        ares_options options{};
        options.timeout = timeoutMs;
        options.tries = 1;
        options.flags = ARES_FLAG_NOSEARCH;
        char lookups[] = "b";  // DNS only, never the machine's hosts file
        options.lookups = lookups;
        if (ares_init_options(&channel_, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_LOOKUPS) !=
                ARES_SUCCESS ||
            ares_set_servers_ports_csv(channel_, server.c_str()) != ARES_SUCCESS) {
            throw std::runtime_error("c-ares set-up failed");
        }
    }
    ~Resolver() {
        ares_destroy(channel_);
        ares_library_cleanup();
    }

    struct Address {
        std::string text;
        int ttl;
        bool operator<(const Address& other) const { return text < other.text; }
    };
    struct AddressAnswer {
        int status = -1;
        std::set<std::string> addresses;
        std::vector<int> ttls;
        std::string cname;
    };

    AddressAnswer addresses(const std::string& name, int family = AF_UNSPEC) {
        AddressAnswer answer;
        ares_addrinfo_hints hints{};
        hints.ai_family = family;
        ares_getaddrinfo(
            channel_, name.c_str(), nullptr, &hints,
            [](void* arg, int status, int, ares_addrinfo* result) {
                auto* out = static_cast<AddressAnswer*>(arg);
                out->status = status;
                if (result == nullptr) {
                    return;
                }
                for (auto* node = result->nodes; node != nullptr; node = node->ai_next) {
                    char text[INET6_ADDRSTRLEN] = {};
                    const void* address =
                        node->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr);
                    inet_ntop(node->ai_family, address, text, sizeof(text));
                    out->addresses.insert(text);
                    out->ttls.push_back(node->ai_ttl);
                }
                if (result->cnames != nullptr) {
                    out->cname = result->cnames->name;
                }
                ares_freeaddrinfo(result);
            },
            &answer);
        run();
        return answer;
    }

    // The raw answer of one query of `type`, and its status.
    std::pair<int, std::vector<unsigned char>> query(const std::string& name, int type) {
        std::pair<int, std::vector<unsigned char>> answer{-1, {}};
        ares_query(
            channel_, name.c_str(), 1 /* IN */, type,
            [](void* arg, int status, int, unsigned char* buffer, int length) {
                auto* out = static_cast<std::pair<int, std::vector<unsigned char>>*>(arg);
                out->first = status;
                if (buffer != nullptr) {
                    out->second.assign(buffer, buffer + length);
                }
            },
            &answer);
        run();
        return answer;
    }

private:
    // Waits with poll over c-ares' own sockets until it has nothing left to do.
    void run() {
        while (true) {
            ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
            const int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
            std::vector<pollfd> waiting;
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                short events = 0;
                if (ARES_GETSOCK_READABLE(bits, i)) {
                    events |= POLLIN;
                }
                if (ARES_GETSOCK_WRITABLE(bits, i)) {
                    events |= POLLOUT;
                }
                if (events != 0) {
                    waiting.push_back(pollfd{sockets[i], events, 0});
                }
            }
            if (waiting.empty()) {
                return;
            }
            timeval limit{};
            timeval* wait = ares_timeout(channel_, nullptr, &limit);
            const int ms = wait == nullptr ? 1000 : static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000);
            if (::poll(waiting.data(), waiting.size(), ms) <= 0) {
                ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
                continue;
            }
            for (const auto& fd : waiting) {
                ares_process_fd(channel_, (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? fd.fd : ARES_SOCKET_BAD,
                                (fd.revents & POLLOUT) != 0 ? fd.fd : ARES_SOCKET_BAD);
            }
        }
    }

    ares_channel channel_ = nullptr;
};

DnsmasqPeer::Options recordsOfTheTest() {
    DnsmasqPeer::Options options;
    options.hosts.push_back({"www.qos.test", {"192.0.2.10", "192.0.2.11", "2001:db8::1"}, 120});
    options.cnames.push_back({"alias.qos.test", "www.qos.test"});
    options.mx.push_back({"qos.test", "mail.qos.test", 10});
    options.txt.push_back({"txt.qos.test", {"hello \"quoted\" world", "second"}});
    options.srv.push_back({"_sip._tcp.qos.test", "www.qos.test", 5060, 1, 2});
    options.hostsFileLines.push_back("192.0.2.20 file.qos.test");
    return options;
}

TEST(ToolPeersTest, DnsmasqAnswersFromItsOwnRecordsOnly) {
    if (const auto reason = DnsmasqPeer::unavailableReason()) {
        GTEST_SKIP() << *reason;
    }
    DnsmasqPeer dns(recordsOfTheTest());
    EXPECT_NE(dns.port(), 53);
    const auto directory = dns.directory();
    const pid_t group = dns.processGroup();

    // A plain query: what it knows, what it does not, and what lies outside.
    const auto known = DnsmasqPeer::query(dns.port(), "www.qos.test", 1);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->rcode, 0);
    EXPECT_EQ(known->answers, 2);
    EXPECT_EQ(DnsmasqPeer::query(dns.port(), "nothing.qos.test", 1).value_or(DnsmasqPeer::QueryAnswer{}).rcode, 3)
        << "NXDOMAIN under its own domain";
    EXPECT_EQ(DnsmasqPeer::query(dns.port(), "example.org", 1).value_or(DnsmasqPeer::QueryAnswer{}).rcode, 5)
        << "REFUSED outside it: it has no upstream to ask";

    Resolver resolver(dns.server());
    const auto both = resolver.addresses("www.qos.test");
    EXPECT_EQ(both.status, ARES_SUCCESS);
    EXPECT_EQ(both.addresses, (std::set<std::string>{"192.0.2.10", "192.0.2.11", "2001:db8::1"}));
    EXPECT_EQ(both.ttls, std::vector<int>(3, 120));
    EXPECT_EQ(resolver.addresses("www.qos.test", AF_INET).addresses, (std::set<std::string>{"192.0.2.10", "192.0.2.11"}));
    EXPECT_EQ(resolver.addresses("www.qos.test", AF_INET6).addresses, std::set<std::string>{"2001:db8::1"});
    const auto fromFile = resolver.addresses("file.qos.test", AF_INET);
    EXPECT_EQ(fromFile.addresses, std::set<std::string>{"192.0.2.20"});
    EXPECT_EQ(fromFile.ttls, std::vector<int>{300}) << "the local TTL";
    const auto alias = resolver.addresses("alias.qos.test", AF_INET);
    EXPECT_EQ(alias.addresses, (std::set<std::string>{"192.0.2.10", "192.0.2.11"}));
    EXPECT_EQ(alias.cname, "www.qos.test");
    EXPECT_EQ(resolver.addresses("nothing.qos.test").status, ARES_ENOTFOUND);

    const auto [mxStatus, mxAnswer] = resolver.query("qos.test", 15);
    ASSERT_EQ(mxStatus, ARES_SUCCESS);
    ares_mx_reply* mx = nullptr;
    ASSERT_EQ(ares_parse_mx_reply(mxAnswer.data(), static_cast<int>(mxAnswer.size()), &mx), ARES_SUCCESS);
    EXPECT_STREQ(mx->host, "mail.qos.test");
    EXPECT_EQ(mx->priority, 10);
    ares_free_data(mx);

    const auto [txtStatus, txtAnswer] = resolver.query("txt.qos.test", 16);
    ASSERT_EQ(txtStatus, ARES_SUCCESS);
    ares_txt_reply* txt = nullptr;
    ASSERT_EQ(ares_parse_txt_reply(txtAnswer.data(), static_cast<int>(txtAnswer.size()), &txt), ARES_SUCCESS);
    std::vector<std::string> texts;
    for (auto* part = txt; part != nullptr; part = part->next) {
        texts.emplace_back(reinterpret_cast<const char*>(part->txt), part->length);
    }
    ares_free_data(txt);
    EXPECT_EQ(texts, (std::vector<std::string>{"hello \"quoted\" world", "second"}));

    const auto [srvStatus, srvAnswer] = resolver.query("_sip._tcp.qos.test", 33);
    ASSERT_EQ(srvStatus, ARES_SUCCESS);
    ares_srv_reply* srv = nullptr;
    ASSERT_EQ(ares_parse_srv_reply(srvAnswer.data(), static_cast<int>(srvAnswer.size()), &srv), ARES_SUCCESS);
    EXPECT_STREQ(srv->host, "www.qos.test");
    EXPECT_EQ(srv->port, 5060);
    ares_free_data(srv);

    EXPECT_NE(dns.log().find("query[A] www.qos.test"), std::string::npos) << "its log has every query";

    dns.stop();
    EXPECT_FALSE(std::filesystem::exists(directory)) << "its directory is removed";
    EXPECT_EQ(::kill(-group, 0), -1) << "its group is gone";
    EXPECT_FALSE(DnsmasqPeer::query(dns.port(), "www.qos.test", 1, 200ms));
}

TEST(ToolPeersTest, ASilentServerLetsTheLookupRunIntoItsTimeOut) {
    SilentUdpServer silent;
    Resolver resolver(silent.server(), 200);
    const auto answer = resolver.addresses("www.qos.test");
    EXPECT_EQ(answer.status, ARES_ETIMEOUT);
    EXPECT_TRUE(answer.addresses.empty());
}

TEST(ToolPeersTest, MissingProgramsAreNamedNotRun) {
    const auto dnsReason = DnsmasqPeer::unavailableReason("/nonexistent/dnsmasq");
    ASSERT_TRUE(dnsReason);
    EXPECT_NE(dnsReason->find("/nonexistent/dnsmasq"), std::string::npos);
    DnsmasqPeer::Options dnsOptions;
    dnsOptions.program = "/nonexistent/dnsmasq";
    EXPECT_THROW(DnsmasqPeer{dnsOptions}, std::runtime_error);

    EXPECT_TRUE(NginxPeer::unavailableReason("/nonexistent/nginx"));
    NginxPeer::Options webOptions;
    webOptions.program = "/nonexistent/nginx";
    EXPECT_THROW(NginxPeer{webOptions}, std::runtime_error);

    DnsmasqPeer::Options broken;
    broken.hosts.push_back({"www.qos.test\nserver=8.8.8.8", {"192.0.2.1"}, std::nullopt});
    if (!DnsmasqPeer::unavailableReason()) {
        EXPECT_THROW(DnsmasqPeer{broken}, std::invalid_argument) << "a value cannot add a line of its own";
    }
}

// ---- nginx ----------------------------------------------------------------------

struct Fetched {
    int status = 0;
    std::string body;
    std::string contentRange;
};

Fetched fetch(Poco::Net::HTTPClientSession& session, const std::string& path, const std::string& range = "") {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!range.empty()) {
        request.set("Range", range);
    }
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Fetched fetched;
    fetched.status = response.getStatus();
    fetched.contentRange = response.get("Content-Range", "");
    Poco::StreamCopier::copyToString(in, fetched.body);
    return fetched;
}

// What a plain GET brings in within `limit` of its first bytes, headers included.
std::string firstBytes(std::uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string received;
    // The window opens with the answer, however late a busy machine sends it.
    const auto answerWait = std::chrono::duration_cast<std::chrono::microseconds>(tervane::testing::scaled(5s));
    if (!socket.poll(Poco::Timespan(answerWait.count()), Poco::Net::Socket::SELECT_READ)) {
        return received;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[1024];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !socket.poll(Poco::Timespan(left.count()), Poco::Net::Socket::SELECT_READ)) {
            return received;
        }
        const int n = socket.receiveBytes(chunk, sizeof(chunk));
        if (n <= 0) {
            return received;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string md5(const std::string& bytes) {
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

TEST(ToolPeersTest, NginxServesFilesRangesAnEmptyBodyASlowBodyAndTls) {
    if (const auto reason = NginxPeer::unavailableReason()) {
        GTEST_SKIP() << *reason;
    }
    const TestCertificates certificates;
    NginxPeer::Options options;
    options.tls = certificates.server();
    NginxPeer web(options);
    const auto files = NginxPeer::standardFiles();
    const auto directory = web.directory();
    const pid_t group = web.processGroup();

    Poco::Net::HTTPClientSession session("127.0.0.1", web.port());
    session.setTimeout(Poco::Timespan(10, 0));
    const auto whole = fetch(session, "/file.bin");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, files.at("file.bin"));
    EXPECT_EQ(md5(whole.body), md5(files.at("file.bin")));

    const auto range = fetch(session, "/file.bin", "bytes=0-99");
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, files.at("file.bin").substr(0, 100));
    EXPECT_EQ(range.contentRange, "bytes 0-99/1000");

    const auto empty = fetch(session, "/empty");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(md5(empty.body), "d41d8cd98f00b204e9800998ecf8427e");

    EXPECT_EQ(fetch(session, "/missing").status, 404);
    EXPECT_EQ(fetch(session, "/status/500").status, 500);

    // 8192 bytes at 1024 bytes a second: under half of it in the first second.
    const std::string slowStart = firstBytes(web.port(), "/slow/file.bin", 1000ms);
    EXPECT_EQ(slowStart.rfind("HTTP/1.1 200", 0), 0u) << slowStart.substr(0, 40);
    EXPECT_LT(slowStart.size(), 4096u);

    Poco::Net::Context::Params params;
    params.caLocation = certificates.caFile();
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    Poco::Net::Context::Ptr trusting = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    Poco::Net::HTTPSClientSession secure("localhost", web.tlsPort(), trusting);
    secure.setTimeout(Poco::Timespan(10, 0));
    const auto overTls = fetch(secure, "/hello.txt");
    EXPECT_EQ(overTls.status, 200);
    EXPECT_EQ(overTls.body, "hello\n");
    EXPECT_EQ(web.tlsUrl("hello.txt"), "https://localhost:" + std::to_string(web.tlsPort()) + "/hello.txt");

    EXPECT_TRUE(tervane::testing::eventually([&] { return web.accessLog().size() >= 7; }))
        << web.errorLog();

    web.stop();
    EXPECT_FALSE(std::filesystem::exists(directory));
    EXPECT_EQ(::kill(-group, 0), -1);
}

}  // namespace
