// The measurement and information-collector channels in this process, the
// test playing the user interface: the argument rules of every method, and
// what the wrapper's events become on the event channels.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Runner/Channels.h"
#include "Runner/HostServices.h"
#include "peers/ControllerPeer.h"
#include "platform_foundation/JSONSerialization.h"
#include "service/Log.h"
#include "service/SystemInformationService.h"
#include "support/StartedHost.h"

namespace tervane::host {
namespace {

namespace flutter = platform::flutter;
namespace foundation = platform::foundation;
using flutter::OutLine;
using foundation::List;
using foundation::Map;
using foundation::Value;
using testing::StartedHost;
using tervane::testing::ControllerPeer;
using namespace std::chrono_literals;

const std::string vyl(channels::vyl);
const std::string collector(channels::informationCollector);

Value parsed(const Value& text) {
    const auto value = text.string() ? foundation::JSONSerialization::JSONObjectWithData(*text.string()) : std::nullopt;
    return value ? *value : Value();
}

// What a call must get: an error with its code and message, a reply, not
// implemented, or nothing at all.
struct Expected {
    enum class Kind { Error, Reply, NotImplemented, NoAnswer } kind;
    std::string code;
    std::string message;
    Value result;
    // An error's details: none when empty, else a text that begins so (the cause).
    std::string detailsStart;
};
Expected error(std::string code, std::string message, std::string detailsStart = {}) {
    return {Expected::Kind::Error, code, message, {}, std::move(detailsStart)};
}
Expected reply(Value result) { return {Expected::Kind::Reply, "", "", std::move(result), {}}; }
const Expected notImplemented{Expected::Kind::NotImplemented, "", "", {}, {}};
const Expected noAnswer{Expected::Kind::NoAnswer, "", "", {}, {}};

TEST(HostChannelsTest, TheArgumentRulesOfEveryMethod) {
    ControllerPeer peer(ControllerPeer::Options{});
    const std::string url = peer.controllerUrl();
    const Expected noArguments = error("123", "no arguments provided");
    const Expected configInvalid = error("123", "flutter config invalid");
    const Expected noUrl = error("123", "no controller url provided");
    const Map configuration{{"appVersionName", Value("1.2.3")},
                            {"appVersionCode", Value(42)},
                            {"appGitRevision", Value("abc123")}};
    const auto with = [](Map map, std::string key, Value value) {
        map.set(std::move(key), std::move(value));
        return Value(std::move(map));
    };
    const auto without = [](Map map, std::string_view key) {
        map.erase(key);
        return Value(std::move(map));
    };
    struct Case {
        const char* name;
        std::string channel;
        std::string method;
        Value arguments;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"configuration: no arguments", vyl, "setFlutterConfiguration", {}, noArguments},
        {"configuration: a list", vyl, "setFlutterConfiguration", Value(List{Value(configuration)}), noArguments},
        {"configuration: a string", vyl, "setFlutterConfiguration", Value("{}"), noArguments},
        {"configuration: an empty map", vyl, "setFlutterConfiguration", Value(Map{}), configInvalid},
        {"configuration: no version name", vyl, "setFlutterConfiguration", without(configuration, "appVersionName"),
         configInvalid},
        {"configuration: no version code", vyl, "setFlutterConfiguration", without(configuration, "appVersionCode"),
         configInvalid},
        {"configuration: no revision", vyl, "setFlutterConfiguration", without(configuration, "appGitRevision"),
         configInvalid},
        {"configuration: the code as text", vyl, "setFlutterConfiguration",
         with(configuration, "appVersionCode", Value("42")), configInvalid},
        {"configuration: the code as a double", vyl, "setFlutterConfiguration",
         with(configuration, "appVersionCode", Value(42.0)), configInvalid},
        {"configuration: the code beyond 32 bits", vyl, "setFlutterConfiguration",
         with(configuration, "appVersionCode", Value(std::int64_t{1} << 31)), configInvalid},
        {"configuration: the name as a boolean", vyl, "setFlutterConfiguration",
         with(configuration, "appVersionName", Value(true)), configInvalid},
        {"configuration: no time zone", vyl, "setFlutterConfiguration", Value(configuration), reply(Value(""))},
        {"configuration: a time zone and an extra key", vyl, "setFlutterConfiguration",
         with(*with(configuration, "timezone", Value("Europe/Vienna")).map(), "extra", Value(1)), reply(Value(""))},
        {"configuration: a time zone of the wrong type", vyl, "setFlutterConfiguration",
         with(configuration, "timezone", Value(3)), reply(Value(""))},
        {"registration: no arguments", vyl, "registerAgent", {}, noArguments},
        {"registration: a list", vyl, "registerAgent", Value(List{Value(url)}), noArguments},
        {"registration: an empty map", vyl, "registerAgent", Value(Map{}), noUrl},
        {"registration: the url as a number", vyl, "registerAgent", Value(Map{{"url", Value(5)}}), noUrl},
        {"registration: the url checked after the other keys", vyl, "registerAgent",
         Value(Map{{"agentUuid", Value(5)}, {"isTcAccepted", Value("yes")}, {"tcVersionAccepted", Value(1.5)}}), noUrl},
        {"registration: nothing answers", vyl, "registerAgent", Value(Map{{"url", Value("http://127.0.0.1:1")}}),
         error("123", "json encoding error")},
        {"measurement: no arguments", vyl, "startMeasurement", {}, noArguments},
        {"measurement: a map", vyl, "startMeasurement", Value(Map{{"performQos", Value(true)}}), noArguments},
        {"measurement: a number", vyl, "startMeasurement", Value(5), noArguments},
        {"measurement: parameters that are no object", vyl, "startMeasurement", Value("[]"),
         error("123456", "could not execute/submit measurement/-result", "start parameters: ")},
        {"stop: never answered", vyl, "stopMeasurement", {}, noAnswer},
        {"stop: arguments ignored", vyl, "stopMeasurement", Value(Map{{"x", Value(1)}}), noAnswer},
        {"an unknown method", vyl, "startMeasurements", Value("{}"), notImplemented},
        {"addresses: no arguments", collector, "requestAgentIp", {}, noArguments},
        {"addresses: a list", collector, "requestAgentIp", Value(List{}), noArguments},
        {"addresses: neither address", collector, "requestAgentIp", Value(Map{}), noAnswer},
        {"addresses: both of another type", collector, "requestAgentIp",
         Value(Map{{"controller_ipv4", Value(4)}, {"controller_ipv6", Value(true)}}), noAnswer},
        {"addresses: one given", collector, "requestAgentIp", Value(Map{{"controller_ipv4", Value(url)}}), noAnswer},
        {"collector: start", collector, "start", Value("ignored"), noAnswer},
        {"collector: stop", collector, "stop", {}, noAnswer},
        {"collector: an unknown method", collector, "restart", {}, notImplemented},
    };
    StartedHost host;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = host.messenger->call(c.channel, c.method, c.arguments);
        if (c.expected.kind == Expected::Kind::NoAnswer) {
            host.messenger->waitForAnswer(id, 300ms);
            EXPECT_FALSE(host.messenger->answerTo(id)) << "the method is never answered";
            continue;
        }
        const auto answer = host.messenger->waitForAnswer(id, 15s);
        ASSERT_TRUE(answer);
        switch (c.expected.kind) {
        case Expected::Kind::Error:
            EXPECT_EQ(answer->type, OutLine::Type::Error);
            EXPECT_EQ(answer->code, c.expected.code);
            EXPECT_EQ(answer->message.str(), c.expected.message);
            if (c.expected.detailsStart.empty()) {
                EXPECT_TRUE(answer->details.isNull());
            } else {
                ASSERT_TRUE(answer->details.string()) << "the cause is in the details";
                EXPECT_EQ(answer->details.string()->rfind(c.expected.detailsStart, 0), 0u) << *answer->details.string();
            }
            break;
        case Expected::Kind::Reply:
            EXPECT_EQ(answer->type, OutLine::Type::Reply);
            EXPECT_EQ(answer->value, c.expected.result);
            break;
        default: EXPECT_EQ(answer->type, OutLine::Type::NotImplemented);
        }
    }
    // The sampler the table started ends before the process does.
    host.delegate->informationCollector->stop();
    EXPECT_EQ(measurement_library::SystemInformationService::applicationInformation().timezone, "")
        << "the last configuration came without a valid time zone: the empty one was passed";
}

TEST(HostChannelsTest, RegistrationPassesItsDefaultsAndAnswersWithTheData) {
    ControllerPeer::Options options;
    options.agentUuid = "0f6b1c2e-1111-4222-8333-944445555666";
    ControllerPeer peer(options);
    StartedHost host;
    const auto id =
        host.messenger->call(vyl, "registerAgent", Value(Map{{"url", Value(peer.controllerUrl() + "/api/v1")}}));
    const auto answer = host.messenger->waitForAnswer(id, 15s);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->type, OutLine::Type::Reply) << answer->code;
    const Value data = parsed(answer->value);
    ASSERT_TRUE(data.map());
    EXPECT_EQ(*data.map()->find("agent_uuid"), Value(options.agentUuid));
    ASSERT_EQ(peer.requests().size(), 1u);
    const Value body = parsed(Value(peer.requests().front().body));
    ASSERT_TRUE(body.map() && body.map()->find("data"));
    const Map& payload = *body.map()->find("data")->map();
    EXPECT_EQ(*payload.find("terms_and_conditions_accepted"), Value(false)) << "false when not given";
    EXPECT_FALSE(payload.contains("terms_and_conditions_accepted_version")) << "-1 when not given: none sent";
}

// The wrapper's events, fired through the callback hub, as the user
// interface receives them.
TEST(HostChannelsTest, IntermediateResultsCarryThePretestFlagAndTheirOwnNumbers) {
    StartedHost host;
    const std::string intermediate(channels::vylIntermediate);
    const std::string status(channels::vylMeasurementStatus);
    ASSERT_TRUE(host.messenger->waitForAnswer(host.messenger->listen(intermediate)));
    ASSERT_TRUE(host.messenger->waitForAnswer(host.messenger->listen(status)));
    // A start that fails at once still makes the host the wrapper's delegate.
    const auto start = host.messenger->call(vyl, "startMeasurement", Value("[]"));
    ASSERT_TRUE(host.messenger->waitForAnswer(start, 10s));
    ASSERT_TRUE(host.messenger->waitForEvents(status, 1));
    const Value failed = parsed(host.messenger->events(status).front());
    ASSERT_TRUE(failed.map());
    EXPECT_EQ(*failed.map()->find("measurementState"), Value("error"));
    EXPECT_TRUE(failed.map()->find("measurementUuid")->isNull());
    EXPECT_TRUE(failed.map()->find("certifiedMeasurementUuid")->isNull());
    EXPECT_TRUE(failed.map()->find("error")->isString());

    VYL_SERVICE().installCallbacks();
    vyl::IntermediateMeasurementCallback record;
    record.currentPhase = "download";
    record.currentPhaseNum = 3;
    record.numPhases = 5;
    record.phaseProgress = -0.5F;
    record.totalProgress = -0.25F;
    record.rttAvgNs = 15000000;
    record.dlAvgBps = 12500000;
    record.ulAvgBps = 2000000;
    record.isPretest = true;
    record.serverName = "Server \"one\"";
    vyl::Log::onIntermediateResult(record);
    VYL_SERVICE().cleanupCallbacks();
    ASSERT_TRUE(host.messenger->waitForEvents(intermediate, 1));
    const Value message = parsed(host.messenger->events(intermediate).front());
    ASSERT_TRUE(message.map());
    const Map expected{
        {"currentPhase", Value("download")}, {"currentPhaseNum", Value(3)},
        {"numPhases", Value(5)},             {"phaseProgress", Value(-0.5)},
        {"totalProgress", Value(0.0)},       {"rttAvgNs", Value(15000000.0)},
        {"dlAvgBps", Value(12500000.0)},     {"ulAvgBps", Value(2000000.0)},
        {"isPretest", Value(true)},          {"downloadAverageMbps", Value(12.5)},
        {"uploadAverageMbps", Value(2.0)},   {"rttAverageMilliseconds", Value(15.0)},
        {"serverName", Value("Server \"one\"")}, {"serverLocation", Value("")},
        {"providerName", Value("")},         {"agentPublicIp", Value("")},
    };
    EXPECT_EQ(*message.map(), expected);
}

TEST(HostChannelsTest, AnErrorStatusCarriesItsTextAsValidJson) {
    StartedHost host;
    const std::string status(channels::vylMeasurementStatus);
    ASSERT_TRUE(host.messenger->waitForAnswer(host.messenger->listen(status)));
    host.delegate->vylServiceDidFailWithError(
        foundation::Error::withDescription(foundation::NSPOSIXErrorDomain, -1,
                                           foundation::String::fromStdString("speed test said \"no\"\n")));
    ASSERT_TRUE(host.messenger->waitForEvents(status, 1));
    EXPECT_EQ(host.messenger->events(status).front(),
              Value(R"({"measurementState": "error", "measurementUuid": null, "certifiedMeasurementUuid": null, "error": "speed test said \"no\"\n"})"));
}

}  // namespace
}  // namespace tervane::host
