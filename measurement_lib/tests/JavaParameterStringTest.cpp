// The older Java client's parameter text, checked by what a program started
// with it on its command line really receives.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "helper/BoostJsonHelper.h"
#include "helper/CommandLineHelper.h"
#include "json/JavaTaskConfigurationJson.h"
#include "support/TempDir.h"
#include "tasks/EngineTaskConfigurations.h"
#include "tasks/QosTaskConfigurations.h"

namespace tervane::measurement_library {
namespace {

using namespace std::chrono_literals;

class ClientToken {
public:
    explicit ClientToken(std::string token) : previous_(JavaTaskConfiguration::clientToken()) {
        JavaTaskConfiguration::setClientToken(std::move(token));
    }
    ~ClientToken() { JavaTaskConfiguration::setClientToken(previous_); }

private:
    std::string previous_;
};

// The word as the client gets it: placed on a command line the way the Java
// task places it, through both shells.
std::string received(const std::string& parameterWord) {
    return CommandLineHelper::executeOnCommandLine("printf %s " + parameterWord, 10s, "", "", "", false)->output;
}

std::vector<std::string> keysOf(const boost::json::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) {
        keys.emplace_back(member.key());
    }
    return keys;
}

constexpr const char* token = "123e4567-e89b-12d3-a456-426614174000_1700000000_bXlzZWNyZXRzaWduYXR1cmUxMjM0NTY3OD=";

TEST(JavaParameterString, EmptyBundleGivesEmptyText) {
    JavaTaskConfiguration bundle;
    EXPECT_EQ(getParameterStringRepresentation(bundle), "");
}

TEST(JavaParameterString, EachConfigurationIsItsBaseKeysWithTheToken) {
    const ClientToken tokenGuard(token);
    TcpTaskConfiguration tcp;
    tcp.qostest = "TCP";
    tcp.qos_test_uid = "12";
    tcp.concurrency_group = 200;
    tcp.server_addr = "qos.example.net";
    tcp.in_port = "5555";
    EmailTaskConfiguration email;
    email.qostest = "EMAIL";
    email.host = "mail.example.net";
    email.smtp_password = "never sent";

    JavaTaskConfiguration bundle;
    bundle.taskConfigurations = {&tcp, &email};
    const std::string word = getParameterStringRepresentation(bundle);
    EXPECT_EQ(word.substr(0, 2), "'[");
    EXPECT_EQ(word.substr(word.size() - 2), "]'");

    const std::string text = received(word);
    EXPECT_EQ(text,
              R"([{"params":{"concurrency_group":200,"qostest":"TCP","qos_test_uid":"12","timeout":"10000000000","host":"","server_port":"443","server_addr":"qos.example.net"},"token":")"
              R"(123e4567-e89b-12d3-a456-426614174000_1700000000_bXlzZWNyZXRzaWduYXR1cmUxMjM0NTY3OD\u003d"},)"
              R"({"params":{"concurrency_group":0,"qostest":"EMAIL","qos_test_uid":"","timeout":"10000000000","host":"mail.example.net","server_port":"443","server_addr":""},"token":")"
              R"(123e4567-e89b-12d3-a456-426614174000_1700000000_bXlzZWNyZXRzaWduYXR1cmUxMjM0NTY3OD\u003d"}])");

    const boost::json::array entries = boost::json::parse(text).as_array();
    ASSERT_EQ(entries.size(), 2U);
    for (const auto& entry : entries) {
        EXPECT_EQ(keysOf(entry.as_object()), (std::vector<std::string>{"params", "token"}));
        EXPECT_EQ(entry.at("token"), token);
    }
}

TEST(JavaParameterString, EmptyTokenIsStillWritten) {
    const ClientToken tokenGuard("");
    DnsTaskConfiguration dns;
    JavaTaskConfiguration bundle;
    bundle.taskConfigurations = {&dns};
    const boost::json::value entries = boost::json::parse(received(getParameterStringRepresentation(bundle)));
    EXPECT_EQ(entries.at(0).at("token"), "");
}

// Values come from the control document: whatever they hold, the client must
// receive them as JSON text, and no shell may act on them.
TEST(JavaParameterString, ValuesReachTheClientUnchangedAndAreNeverRunAsShellCode) {
    const testing::TempDir directory;
    const std::string marker = (directory / "ran").string();
    const std::vector<std::pair<const char*, std::string>> values = {
        {"double quote", R"(a"b)"},
        {"single quote", "it's"},
        {"backslash", R"(C:\temp\)"},
        {"backslash before quote", R"(x\"y)"},
        {"command substitution", "$(touch " + marker + ")"},
        {"backquotes", "`touch " + marker + "`"},
        {"variable", "$HOME${HOME}"},
        {"quote then substitution", "'$(touch " + marker + ")'"},
        {"control character", "tab\there"},
        {"json escape look-alike", R"(\u003d)"},
    };
    const ClientToken tokenGuard("t=k");
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        UdpTaskConfiguration udp;
        udp.qostest = "UDP";
        udp.host = value;
        udp.server_addr = value;
        JavaTaskConfiguration bundle;
        bundle.taskConfigurations = {&udp};

        const std::string text = received(getParameterStringRepresentation(bundle));
        boost::system::error_code error;
        const boost::json::value entries = boost::json::parse(text, error);
        EXPECT_FALSE(std::filesystem::exists(marker));
        if (error) {
            ADD_FAILURE() << "the client received no JSON: " << text;
            continue;
        }
        EXPECT_EQ(entries.at(0).at("params").at("host"), value.c_str());
        EXPECT_EQ(entries.at(0).at("params").at("server_addr"), value.c_str());
        EXPECT_EQ(entries.at(0).at("token"), "t=k");
        EXPECT_NE(text.find(R"("token":"t\u003dk")"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tervane::measurement_library
