// Scripted sessions over the host's Unix socket: vyl-host runs as its own
// process against the loopback controller and QoS peers, channel-driver plays
// the user interface from a script, and the test reads what the driver
// printed (every line the host sent, in order) and what the host wrote to
// its console.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Runner/Channels.h"
#include "peers/ChildProcess.h"
#include "peers/ControllerPeer.h"
#include "peers/QosPeer.h"
#include "platform_flutter/ChannelLines.h"
#include "platform_foundation/JSONSerialization.h"
#include "support/QosRunFixture.h"
#include "support/TempDir.h"

namespace tervane::host {
namespace {

namespace flutter = platform::flutter;
namespace foundation = platform::foundation;
using flutter::OutLine;
using foundation::Value;
using tervane::testing::ChildProcess;
using tervane::testing::ControllerPeer;
using tervane::testing::QosPeer;
using tervane::testing::QosRunDocument;
using tervane::testing::TempDir;
using namespace std::chrono_literals;

const std::string vyl(channels::vyl);
const std::string intermediate(channels::vylIntermediate);
const std::string status(channels::vylMeasurementStatus);
const std::string qos(channels::vylQos);
const std::string collector(channels::informationCollector);
const std::string stream(channels::informationCollectorStream);
const std::string agentUuid = "6c8d3f0e-2a4b-4c5d-8e9f-0a1b2c3d4e5f";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Value parsed(const std::string& text) {
    auto value = foundation::JSONSerialization::JSONObjectWithData(text);
    return value ? *value : Value();
}
Value parsed(const Value& text) { return text.string() ? parsed(*text.string()) : Value(); }
const Value& member(const Value& object, std::string_view key) {
    static const Value none;
    const Value* found = object.map() ? object.map()->find(key) : nullptr;
    return found ? *found : none;
}

// A JSON string argument of a script step: the start parameters travel as text.
std::string quoted(const std::string& text) {
    foundation::JSONWritingOptions options;
    options.fragmentsAllowed = true;
    return *foundation::JSONSerialization::dataWithJSONObject(Value(text), options);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class HostSessionTest : public ::testing::Test {
protected:
    // Starts vyl-host: its console (standard output) and its diagnostics
    // (standard error) each into a file of their own.
    void startHost(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", (dir / "host.err").string(), VYL_HOST,
                                      "--socket", socket.string(), "--socket-file", (dir / "socket-path").string(),
                                      "--qos-token-suffix", tervane::testing::qosTokenSuffix};
        argv.insert(argv.end(), extra.begin(), extra.end());
        host = std::make_unique<ChildProcess>(argv, dir / "host.out");
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir / "socket-path") || !host->running(); }, 10s));
        ASSERT_TRUE(host->running()) << readFile(dir / "host.err");
    }

    // Runs the driver on the script to its end; the host's lines in order.
    std::vector<OutLine> drive(const std::string& script, std::chrono::seconds bound = 120s) {
        const auto scriptFile = dir / ("script-" + std::to_string(++runs));
        const auto output = dir / ("driver-" + std::to_string(runs));
        std::ofstream(scriptFile) << script;
        ChildProcess driver({CHANNEL_DRIVER, "--socket", socket.string(), "-f", scriptFile.string(), "--timeout",
                             std::to_string(bound.count())},
                            output);
        EXPECT_TRUE(waitUntil([&] { return !driver.running(); }, bound + 10s));
        driver.stop();
        EXPECT_EQ(driver.exitStatus(), 0) << readFile(output) << readFile(dir / "host.err");
        std::vector<OutLine> lines;
        lastOutput = readFile(output);
        std::istringstream text(lastOutput);
        for (std::string line; std::getline(text, line);) {
            if (auto parsedLine = flutter::parseOutLine(line)) lines.push_back(std::move(*parsedLine));
        }
        return lines;
    }

    static std::optional<std::size_t> indexOfAnswer(const std::vector<OutLine>& lines, std::int64_t id) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].type != OutLine::Type::Event && lines[i].id.integer() == id) return i;
        }
        return std::nullopt;
    }
    static std::vector<std::pair<std::size_t, Value>> eventsOn(const std::vector<OutLine>& lines,
                                                               const std::string& channel) {
        std::vector<std::pair<std::size_t, Value>> events;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].type == OutLine::Type::Event && lines[i].channel == channel) {
                events.emplace_back(i, parsed(lines[i].value));
            }
        }
        return events;
    }

    std::string startParameters(const std::vector<std::string>& objectiveTypes) const {
        std::string wanted;
        for (const auto& type : objectiveTypes) wanted += (wanted.empty() ? "\"" : ", \"") + type + "\": true";
        return "{\"controllerUrl\": \"" + controller.controllerUrl() + "\", \"agentUuid\": \"" + agentUuid +
               "\", \"performQos\": true, \"performSpeed\": false, \"performQosType\": {" + wanted + "}}";
    }

    void TearDown() override {
        if (host) host->stop();
        if (HasFailure()) {
            std::cerr << "driver output:\n" << lastOutput << "host diagnostics:\n" << readFile(dir / "host.err");
        }
    }

    TempDir dir{"vyl-host-session-"};
    std::filesystem::path socket = dir / "channels.sock";
    QosPeer qosPeer;
    ControllerPeer controller{[] {
        ControllerPeer::Options options;
        options.agentUuid = agentUuid;
        return options;
    }()};
    std::unique_ptr<ChildProcess> host;
    int runs = 0;
    std::string lastOutput;
};

// Configure, register and measure as the user interface does, listening on
// the four event channels first.
TEST_F(HostSessionTest, AWholeMeasurementThroughTheChannels) {
    QosRunDocument document;
    document.qosPort = qosPeer.port();
    controller.setControlDocumentText(document.text(ControllerPeer::fixture("control-qos-port-tests.json")));
    startHost();
    const auto lines = drive("listen " + intermediate + "\n" +                                     // 1
                             "listen " + status + "\n" +                                           // 2
                             "listen " + qos + "\n" +                                              // 3
                             "listen " + stream + "\n" +                                           // 4
                             "wait reply 4\n"
                             "call " + vyl + " setFlutterConfiguration {\"appVersionName\": \"1.0.0\", "
                             "\"appVersionCode\": 100, \"appGitRevision\": \"abc\", \"timezone\": \"Europe/Vienna\"}\n"  // 5
                             "wait reply 5\n"
                             "call " + vyl + " registerAgent {\"url\": \"" + controller.controllerUrl() +
                             "\", \"agentUuid\": \"" + agentUuid + "\", \"isTcAccepted\": true, \"tcVersionAccepted\": 2}\n"  // 6
                             "wait reply 6\n"
                             "call " + vyl + " startMeasurement " +
                             quoted(startParameters({"TCP", "UDP", "NON_TRANSPARENT_PROXY", "VOIP", "CMDLINE"})) + "\n"  // 7
                             "wait reply 7\n"
                             "close\n");
    for (std::int64_t id = 1; id <= 5; ++id) {
        const auto at = indexOfAnswer(lines, id);
        ASSERT_TRUE(at) << id;
        EXPECT_EQ(lines[*at].type, OutLine::Type::Reply) << id;
    }
    EXPECT_EQ(lines[*indexOfAnswer(lines, 5)].value, Value(""));
    const OutLine& registration = lines[*indexOfAnswer(lines, 6)];
    ASSERT_EQ(registration.type, OutLine::Type::Reply) << registration.code;
    EXPECT_EQ(member(parsed(registration.value), "agent_uuid"), Value(agentUuid));

    const auto replyAt = indexOfAnswer(lines, 7);
    ASSERT_TRUE(replyAt);
    const OutLine& reply = lines[*replyAt];
    ASSERT_EQ(reply.type, OutLine::Type::Reply) << reply.code << " " << reply.message;
    const auto stored = controller.lastCollectorAnswer();
    EXPECT_EQ(reply.value, Value("{\"uuid\": \"" + stored.at("uuid") + "\", \"open_data_uuid\": \"" +
                                 stored.at("open_data_uuid") + "\"}"));

    // QoS progress from 0 to 1, then "resultSent", then the call's answer.
    const auto progress = eventsOn(lines, qos);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(member(progress.front().second, "progress"), Value(0.0));
    EXPECT_EQ(member(progress.back().second, "progress"), Value(1.0));
    // As the user interface reads them: each figure the shortest text of its value ("0.2", not
    // "2.0000000298023224E-1"), so none of a run's ratios needs an exponent.
    const std::regex exponent("[0-9][eE][-+]?[0-9]");
    for (const auto& [at, document] : progress) {
        const std::string text = *lines[at].value.string();
        EXPECT_FALSE(std::regex_search(text, exponent)) << text;
    }
    EXPECT_NE(lines[progress.front().first].value.string()->find("\"progress\":0.0,"), std::string::npos);
    EXPECT_NE(lines[progress.back().first].value.string()->find("\"progress\":1.0,"), std::string::npos);
    const auto statuses = eventsOn(lines, status);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_GT(statuses.front().first, progress.back().first);
    EXPECT_LT(statuses.front().first, *replyAt) << "the status comes before the answer";
    const Value& sent = statuses.front().second;
    EXPECT_EQ(member(sent, "measurementState"), Value("resultSent"));
    EXPECT_EQ(member(sent, "measurementUuid"), Value(stored.at("uuid")));
    EXPECT_EQ(member(sent, "certifiedMeasurementUuid"), Value(stored.at("certified_measurement_uuid")));
    EXPECT_TRUE(member(sent, "error").isNull());
    EXPECT_TRUE(eventsOn(lines, intermediate).empty()) << "no speed test ran";
    EXPECT_EQ(qosPeer.events(QosPeer::EventKind::Token).size(), 1u);

    // The console has the host's lines, never the agent identifier nor a
    // channel line.
    const std::string console = readFile(dir / "host.out");
    EXPECT_NE(console.find("registeringAgent: " + controller.controllerUrl() + ", 2, true\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("startMeasurement\n{\"controllerUrl\":"), std::string::npos) << console;
    EXPECT_EQ(console.find(agentUuid), std::string::npos) << console;
    EXPECT_EQ(console.find("{\"type\":"), std::string::npos) << "channel lines stay on the socket";
}

TEST_F(HostSessionTest, AStopFromASecondCallEndsTheRunAndIsNeverAnswered) {
    controller.setControlDocumentFile(ControllerPeer::fixture("control-slow-cmd.json"));
    startHost();
    const auto lines = drive("listen " + status + "\n"                                           // 1
                             "listen " + qos + "\n"                                              // 2
                             "call " + vyl + " startMeasurement " + quoted(startParameters({"CMDLINE"})) + "\n"  // 3
                             "wait event " + qos + " 1\n"
                             "call " + vyl + " stopMeasurement\n"                                 // 4
                             "wait reply 3\n"
                             "sleep 300\n");
    const auto answer = indexOfAnswer(lines, 3);
    ASSERT_TRUE(answer);
    EXPECT_EQ(lines[*answer].type, OutLine::Type::Error);
    EXPECT_EQ(lines[*answer].code, "123456");
    EXPECT_EQ(lines[*answer].message.str(), "could not execute/submit measurement/-result");
    EXPECT_EQ(lines[*answer].details, Value("the run was stopped, or the collector accepted no report"));
    EXPECT_FALSE(indexOfAnswer(lines, 4)) << "stopMeasurement is never answered";
    for (const auto& [at, event] : eventsOn(lines, status)) {
        EXPECT_NE(member(event, "measurementState"), Value("resultSent"));
    }
    EXPECT_TRUE(controller.lastCollectorAnswer().empty()) << "a stopped run posts nothing";
    EXPECT_NE(readFile(dir / "host.out").find("stopMeasurement\n"), std::string::npos);
}

TEST_F(HostSessionTest, ASecondStartWhileOneRunsIsRefusedAndTheFirstGoesOn) {
    controller.setControlDocumentFile(ControllerPeer::fixture("control-slow-cmd.json"));
    startHost();
    const auto lines = drive("listen " + status + "\n"                                           // 1
                             "listen " + qos + "\n"                                              // 2
                             "call " + vyl + " startMeasurement " + quoted(startParameters({"CMDLINE"})) + "\n"  // 3
                             "wait event " + qos + " 1\n"
                             "call " + vyl + " startMeasurement " + quoted(startParameters({"CMDLINE"})) + "\n"  // 4
                             "wait reply 4\n"
                             "wait reply 3\n");
    const auto second = indexOfAnswer(lines, 4);
    const auto first = indexOfAnswer(lines, 3);
    ASSERT_TRUE(second && first);
    EXPECT_LT(*second, *first);
    EXPECT_EQ(lines[*second].type, OutLine::Type::Error);
    EXPECT_EQ(lines[*second].code, "123456");
    EXPECT_EQ(lines[*second].details, Value("a measurement is running already"));
    ASSERT_EQ(lines[*first].type, OutLine::Type::Reply) << lines[*first].code;
    const auto statuses = eventsOn(lines, status);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(member(statuses.front().second, "measurementState"), Value("resultSent"));
    const auto progress = eventsOn(lines, qos);
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.back().first, *second) << "the first run is still heard after the refusal";
    EXPECT_EQ(member(progress.back().second, "progress"), Value(1.0));
}

// A run that fails answers with the fixed message and, in the details, its
// cause as the run saw it.
TEST_F(HostSessionTest, AFailedRunAnswersWithItsCauseInTheDetails) {
    struct Case {
        const char* name;
        std::optional<ControllerPeer::Fault> controlDocumentFault;
        std::string parameters;
        std::string cause;  // the start of the details
    };
    const std::vector<Case> cases = {
        {"control document refused", ControllerPeer::Fault::ServerErrorHtml, startParameters({"CMDLINE"}),
         "No lmap control dto loaded. Refusing measurement execution"},
        {"no controller", std::nullopt, "{\"performQos\": true}",
         "No lmap control dto loaded. Refusing measurement execution"},
        {"start parameters no object", std::nullopt, "[1]", "start parameters: "},
    };
    startHost();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller.setFault(ControllerPeer::Resource::ControlDocument, c.controlDocumentFault.value_or(ControllerPeer::Fault::None));
        const auto lines = drive("call " + vyl + " startMeasurement " + quoted(c.parameters) + "\n"
                                 "wait reply 1\n");
        const auto answer = indexOfAnswer(lines, 1);
        ASSERT_TRUE(answer);
        EXPECT_EQ(lines[*answer].type, OutLine::Type::Error);
        EXPECT_EQ(lines[*answer].code, "123456");
        EXPECT_EQ(lines[*answer].message.str(), "could not execute/submit measurement/-result");
        const std::string* details = lines[*answer].details.string();
        ASSERT_NE(details, nullptr);
        EXPECT_EQ(details->rfind(c.cause, 0), 0u) << *details;
    }
}

// Every second one sample: its messages in order, numbers written as the
// stream's messages write them; the addresses arrive on the stream too.
TEST_F(HostSessionTest, TheInformationStream) {
    startHost();
    const auto started = std::chrono::steady_clock::now();
    const auto lines = drive("listen " + stream + "\n"                                            // 1
                             "call " + collector + " start\n"                                     // 2
                             "wait event " + stream + " 9\n"
                             "call " + collector + " stop\n"                                      // 3
                             "sleep 1500\n");
    for (std::int64_t id = 2; id <= 3; ++id) EXPECT_FALSE(indexOfAnswer(lines, id)) << id;
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        if (line.type == OutLine::Type::Event && line.channel == stream) texts.push_back(*line.value.string());
    }
    ASSERT_GE(texts.size(), 9u);
    // Nine messages are three samples, the third three seconds after the
    // start; then the script waited 1.5 s.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4000ms) << "one sample a second, not faster";

    // The addresses, asked in a session of their own once sampling has ended.
    const auto asked = drive("listen " + stream + "\n"
                             "call " + collector + " requestAgentIp {\"controller_ipv4\": \"" +
                             controller.controllerUrl() + "\"}\n"
                             "wait event " + stream + " 1\n"
                             "sleep 200\n");
    EXPECT_FALSE(indexOfAnswer(asked, 2)) << "the addresses come on the stream only";
    const auto addresses = eventsOn(asked, stream);
    ASSERT_EQ(addresses.size(), 1u) << "sampling has stopped";
    const std::string address = *asked[addresses.front().first].value.string();
    EXPECT_EQ(address.rfind("{\"type\":\"IP_MESSAGE\",\"message\":{\"ipStatus\":{\"IPv4\":", 0), 0u) << address;
    EXPECT_NE(address.find("\"IPv4_IP\":\"127.0.0.1\""), std::string::npos) << address;

    const std::regex cpuRam(
        R"(\{"type": "CPU_RAM_MESSAGE", "message": \{"cpu_usage": (null|[01]\.[0-9]+|[1-9](\.[0-9]+)?e-[0-9]{2,}), "ram_usage": (null|[01]\.[0-9]+|[1-9](\.[0-9]+)?e-[0-9]{2,})\}\})");
    const std::regex traffic(
        R"(\{"type": "TRAFFIC_MESSAGE", "message": \{"txBytes": ([0-9]+), "rxBytes": ([0-9]+), "txBps": ([0-9]+), "rxBps": ([0-9]+), "duration": 1000\}\})");
    const std::regex network(
        R"(\{"type": "NETWORK_MESSAGE", "message": \{"providerName": (null|"[^"]*"), "network_type_id": (null|98|99|105)\}\})");
    const std::regex signal(R"(\{"type": "SIGNAL_MESSAGE", "message": \{"signal": null, "technology": "[A-Z]+"\}\})");
    std::size_t samples = 0;
    for (std::size_t i = 0; i < texts.size();) {
        SCOPED_TRACE(texts[i]);
        ASSERT_TRUE(std::regex_match(texts[i], cpuRam));
        std::smatch counts;
        ASSERT_TRUE(i + 2 < texts.size());
        ASSERT_TRUE(std::regex_match(texts[i + 1], counts, traffic)) << texts[i + 1];
        EXPECT_EQ(std::stoull(counts[3]), 8 * std::stoull(counts[1]));
        EXPECT_EQ(std::stoull(counts[4]), 8 * std::stoull(counts[2]));
        ASSERT_TRUE(std::regex_match(texts[i + 2], network)) << texts[i + 2];
        i += 3;
        if (i < texts.size() && std::regex_match(texts[i], signal)) ++i;
        ++samples;
    }
    EXPECT_GE(samples, 3u);
    const std::string console = readFile(dir / "host.out");
    EXPECT_NE(console.find("INFORMATION COLLECTOR REQUEST!\nstart\nstart information collector\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("INFORMATION COLLECTOR REQUEST!\nstop\nstop information collector\n"), std::string::npos);
}

TEST_F(HostSessionTest, WithoutAMainWindowNoChannelIsMadeAndTheHostStillRuns) {
    startHost({"--main-interface", "none"});
    const auto lines = drive("call " + vyl + " stopMeasurement\n"
                             "wait reply 1\n"
                             "call " + collector + " start\n"
                             "wait reply 2\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].type, OutLine::Type::NotImplemented);
    EXPECT_EQ(lines[1].type, OutLine::Type::NotImplemented);
    host->stop();
    EXPECT_EQ(host->exitStatus(), 0) << "the application ran and ended on SIGTERM";
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket file it made is gone";
}

TEST_F(HostSessionTest, TheHostEndsWhenTheUserInterfaceDetachesIfAskedTo) {
    startHost({"--quit-when-detached"});
    drive("call " + vyl + " noSuchMethod\nwait reply 1\nclose\n");
    EXPECT_TRUE(waitUntil([&] { return !host->running(); }, 10s)) << "the main window closed, the application ended";
    EXPECT_EQ(host->exitStatus(), 0);
}

}  // namespace
}  // namespace tervane::host
