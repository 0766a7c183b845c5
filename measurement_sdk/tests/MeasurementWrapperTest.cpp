// The measurement wrapper without a measurement: the conversions of the hub's
// records into result objects, the QoS progress document, delivery to the
// delegate or as notifications, errors, and what the hub holds afterwards.

#include "wrapper/VylService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "WrapperEvents.h"
#include "service/Log.h"
#include "service/SystemInformationService.h"
#include "support/Eventually.h"

namespace {

namespace foundation = tervane::platform::foundation;
namespace vyl = tervane::vyl;
using foundation::String;
using foundation::Value;
using tervane::sdk_testing::EventLog;
using tervane::sdk_testing::NotificationLog;
using tervane::sdk_testing::recordingDelegate;
using tervane::testing::eventually;
using tervane::wrapper::VylService;
using namespace std::chrono_literals;

String text(const char* t) { return String::stringWithUTF8String(t); }

vyl::ConnectionInfo connection(const char* local, std::uint16_t localPort, const char* remote,
                               std::uint16_t remotePort) {
    vyl::ConnectionInfo info;
    info.localIp = local;
    info.localPort = localPort;
    info.remoteIp = remote;
    info.remotePort = remotePort;
    return info;
}

// Leaves the hub with handlers that drop everything, whatever a test did.
class WrapperTest : public ::testing::Test {
protected:
    void TearDown() override { wrapper->cleanupCallbacks(); }
    std::shared_ptr<VylService> wrapper = VylService::create();
};

TEST_F(WrapperTest, IntermediateResultOfTheInfoPhaseAndOfAProgressRecord) {
    vyl::IntermediateMeasurementCallback info;
    info.currentPhase = "info";
    info.serverName = "Measurement server 1";
    info.serverLocation = "Vienna";
    info.providerName = "Provider";
    info.agentPublicIp = "192.0.2.7";
    const auto infoResult = VylService::intermediateResultFrom(info);
    EXPECT_EQ(infoResult->currentPhase(), text("info"));
    EXPECT_EQ(infoResult->serverName(), text("Measurement server 1"));
    EXPECT_EQ(infoResult->serverLocation(), text("Vienna"));
    EXPECT_EQ(infoResult->providerName(), text("Provider"));
    EXPECT_EQ(infoResult->agentPublicIp(), text("192.0.2.7"));
    EXPECT_EQ(infoResult->currentPhaseNum(), 0);
    EXPECT_EQ(infoResult->numPhases(), 0);
    EXPECT_EQ(infoResult->phaseProgress(), 0.0f);
    EXPECT_EQ(infoResult->totalProgress(), 0.0f);
    EXPECT_EQ(infoResult->rttAvgNs(), 0.0);
    EXPECT_EQ(infoResult->dlAvgBps(), 0.0);
    EXPECT_EQ(infoResult->ulAvgBps(), 0.0);
    EXPECT_FALSE(infoResult->isPretest());

    vyl::IntermediateMeasurementCallback progress;
    progress.currentPhase = "download";
    progress.currentPhaseNum = 3;
    progress.numPhases = 5;
    progress.phaseProgress = 0.25f;
    progress.totalProgress = 0.5f;
    progress.rttAvgNs = 15000000;
    progress.dlAvgBps = 12500000;
    progress.ulAvgBps = 9007199254740993ull;  // not a double: the nearest one
    progress.isPretest = true;
    const auto result = VylService::intermediateResultFrom(progress);
    EXPECT_EQ(result->currentPhaseNum(), 3);
    EXPECT_EQ(result->numPhases(), 5);
    EXPECT_EQ(result->phaseProgress(), 0.25f);
    EXPECT_EQ(result->totalProgress(), 0.5f);
    EXPECT_EQ(result->rttAvgNs(), 15000000.0);
    EXPECT_EQ(result->dlAvgBps(), 12500000.0);
    EXPECT_EQ(result->ulAvgBps(), 9007199254740992.0);
    EXPECT_TRUE(result->isPretest()) << "the pre-test flag is carried through";
    EXPECT_EQ(result->serverName(), text(""));  // an empty string, not nil
    EXPECT_FALSE(result->serverName().isNil());
}

TEST_F(WrapperTest, FullResultPartsAndTheirNilArrays) {
    vyl::FullMeasurementCallback record;
    record.wasAborted = true;
    vyl::RoundTripTimeMeasurementResult rtt;
    rtt.rttAvgNs = 1234.9;
    rtt.rttMedianNs = 1200;
    rtt.rttMaxNs = 2000;
    rtt.rttMinNs = 900;
    rtt.pretestDurationNs = 10;
    rtt.testDurationNs = 20;
    rtt.rtts = {{1000, 5}, {18446744073709551615ull, 6}};
    rtt.connectionInfoList = {connection("127.0.0.1", 40000, "127.0.0.2", 443)};
    record.rtt = rtt;
    vyl::ThroughputMeasurementResult download;
    download.bytes = 1;
    download.bytesIncludingSlowStart = 2;
    download.durationNs = 3;
    download.pretestDurationNs = 4;
    download.relativeStartTimeNs = 5;
    download.bps = 6;
    download.bpsIncludingSlowStart = 7;
    download.connectionInfoList = {connection("::1", 1, "::1", 2), connection("10.0.0.1", 3, "10.0.0.2", 4),
                                   connection("10.0.0.1", 5, "10.0.0.2", 6)};
    download.serverResultStrings = {{0, "server says 0"}, {1, ""}, {7, "no such stream"}};
    download.rawData = {{0, 100, 1000}, {2, 200, 2000}};
    record.download = download;
    record.upload = vyl::ThroughputMeasurementResult{};  // no samples, no connections

    const auto result = wrapper->fullMeasurementResultFrom(record);
    EXPECT_TRUE(result->wasAborted());
    ASSERT_TRUE(result->rtt());
    EXPECT_EQ(result->rtt()->rttAvgNs(), 1234u);
    EXPECT_EQ(result->rtt()->rttMedianNs(), 1200u);
    EXPECT_EQ(result->rtt()->rttMaxNs(), 2000u);
    EXPECT_EQ(result->rtt()->rttMinNs(), 900u);
    EXPECT_EQ(result->rtt()->pretestDurationNs(), 10u);
    EXPECT_EQ(result->rtt()->testDurationNs(), 20u);
    ASSERT_TRUE(result->rtt()->rtts());
    const foundation::List expectedRtts{
        Value(foundation::Map{{"rtt_ns", Value(std::uint64_t{1000})}, {"relative_time_ns", Value(std::uint64_t{5})}}),
        Value(foundation::Map{{"rtt_ns", Value(std::uint64_t{18446744073709551615ull})},
                              {"relative_time_ns", Value(std::uint64_t{6})}})};
    EXPECT_EQ(*result->rtt()->rtts(), expectedRtts);
    ASSERT_TRUE(result->rtt()->connectionInfoList());
    ASSERT_EQ(result->rtt()->connectionInfoList()->size(), 1u);
    const auto& rttConnection = *result->rtt()->connectionInfoList()->at(0);
    EXPECT_EQ(rttConnection.localIp(), text("127.0.0.1"));
    EXPECT_EQ(rttConnection.localPort(), 40000);
    EXPECT_EQ(rttConnection.remoteIp(), text("127.0.0.2"));
    EXPECT_EQ(rttConnection.remotePort(), 443);
    EXPECT_TRUE(rttConnection.serverResultString().isNil());

    ASSERT_TRUE(result->download());
    const auto& dl = *result->download();
    EXPECT_EQ(dl.bytes(), 1u);
    EXPECT_EQ(dl.bytesIncludingSlowStart(), 2u);
    EXPECT_EQ(dl.durationNs(), 3u);
    EXPECT_EQ(dl.pretestDurationNs(), 4u);
    EXPECT_EQ(dl.relativeStartTimeNs(), 5u);
    EXPECT_EQ(dl.bps(), 6u);
    EXPECT_EQ(dl.bpsIncludingSlowStart(), 7u);
    ASSERT_TRUE(dl.rawData());
    ASSERT_EQ(dl.rawData()->size(), 2u);
    EXPECT_EQ(dl.rawData()->at(1)->streamId(), 2);
    EXPECT_EQ(dl.rawData()->at(1)->relativeTimeNs(), 200u);
    EXPECT_EQ(dl.rawData()->at(1)->bytes(), 2000u);
    ASSERT_TRUE(dl.connectionInfoList());
    ASSERT_EQ(dl.connectionInfoList()->size(), 3u);
    EXPECT_EQ(dl.connectionInfoList()->at(0)->serverResultString(), text("server says 0"));
    EXPECT_TRUE(dl.connectionInfoList()->at(1)->serverResultString().isNil());  // empty text
    EXPECT_TRUE(dl.connectionInfoList()->at(2)->serverResultString().isNil());  // no entry
    EXPECT_EQ(dl.connectionInfoList()->at(0)->localIp(), text("::1"));

    ASSERT_TRUE(result->upload());
    EXPECT_FALSE(result->upload()->rawData());
    EXPECT_FALSE(result->upload()->connectionInfoList());

    const auto empty = wrapper->fullMeasurementResultFrom(vyl::FullMeasurementCallback{});
    EXPECT_FALSE(empty->rtt());
    EXPECT_FALSE(empty->download());
    EXPECT_FALSE(empty->upload());
    EXPECT_FALSE(empty->wasAborted());
    EXPECT_FALSE(wrapper->calculateConnectionInfoArray(nullptr, nullptr));
}

TEST_F(WrapperTest, QosProgressDocument) {
    const struct {
        const char* name;
        std::shared_ptr<vyl::QosProgressUpdate> update;
        std::string document;
    } cases[] = {
        {"null record", nullptr, "null"},
        {"running",
         std::make_shared<vyl::QosProgressUpdate>(vyl::QosProgressUpdate{"QOS_RUNNING", 0.5, {"TCP"}, {}, {{"TCP", 0.25f}}}),
         R"({"qos_test_state":"QOS_RUNNING","progress":0.5,"started_qos_types":["TCP"],"finished_qos_types":[],)"
         R"("qos_type_to_progress":{"TCP":0.25}})"},
        {"types in byte order, escaped",
         std::make_shared<vyl::QosProgressUpdate>(vyl::QosProgressUpdate{
             "a\"b", 1, {"UDP", "DNS"}, {"UDP"}, {{"UDP", 1.0f}, {"DNS", 0.0f}, {"Ab\n", 0.1f}}}),
         R"({"qos_test_state":"a\"b","progress":1.0,"started_qos_types":["UDP","DNS"],"finished_qos_types":["UDP"],)"
         R"("qos_type_to_progress":{"Ab\n":0.1,"DNS":0.0,"UDP":1.0}})"},
        {"texts that are no UTF-8",
         std::make_shared<vyl::QosProgressUpdate>(vyl::QosProgressUpdate{"s\xff", 0, {"T\xc3"}, {}, {{"T\xc3", 0.0f}}}),
         "{\"qos_test_state\":\"s\xef\xbf\xbd\",\"progress\":0.0,\"started_qos_types\":[\"T\xef\xbf\xbd\"],"
         "\"finished_qos_types\":[],\"qos_type_to_progress\":{\"T\xef\xbf\xbd\":0.0}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string document = VylService::qosProgressDocument(c.update).value_or("(not written)");
        EXPECT_EQ(document, c.document);
        EXPECT_TRUE(nlohmann::json::accept(document));
    }
}

// Each figure as the shortest text that reads back the same; a ratio divided in float (as the
// QoS counter divides) as that float's text, and what is no number as null.
TEST_F(WrapperTest, QosProgressFiguresAreTheirShortestText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        double progress;
        float typeProgress;
        const char* progressText;
        const char* typeProgressText;
    } cases[] = {
        {"zero", 0.0, 0.0f, "0.0", "0.0"},
        {"one", 1.0, 1.0f, "1.0", "1.0"},
        {"minus one", -1.0, -1.0f, "-1.0", "-1.0"},
        {"a tenth", 0.1, 0.1f, "0.1", "0.1"},
        {"a float's fifth, widened", static_cast<double>(1.0f / 5.0f), 1.0f / 5.0f, "0.2", "0.2"},
        {"a float's sixth, widened", static_cast<double>(1.0f / 6.0f), 1.0f / 6.0f, "0.16666667", "0.16666667"},
        {"a double's sixth", 1.0 / 6.0, 1.0f / 6.0f, "0.16666666666666666", "0.16666667"},
        {"beyond a float's range", 1e300, std::numeric_limits<float>::max(), "1e+300", "3.4028235e+38"},
        {"smallest subnormal", 5e-324, std::numeric_limits<float>::denorm_min(), "5e-324", "1e-45"},
        {"a large integral value", 9007199254740991.0, 16777216.0f, "9007199254740991.0", "16777216.0"},
        {"negative zero", -0.0, -0.0f, "-0.0", "-0.0"},
        {"not a number", nan, std::numeric_limits<float>::quiet_NaN(), "null", "null"},
        {"infinite", infinity, std::numeric_limits<float>::infinity(), "null", "null"},
        {"minus infinite", -infinity, -std::numeric_limits<float>::infinity(), "null", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto update = std::make_shared<vyl::QosProgressUpdate>(
            vyl::QosProgressUpdate{"QOS_RUNNING", c.progress, {}, {}, {{"TCP", c.typeProgress}}});
        const std::string document = VylService::qosProgressDocument(update).value_or("(not written)");
        EXPECT_EQ(document, std::string(R"({"qos_test_state":"QOS_RUNNING","progress":)") + c.progressText +
                                R"(,"started_qos_types":[],"finished_qos_types":[],"qos_type_to_progress":{"TCP":)" +
                                c.typeProgressText + "}}");
        const auto parsed = nlohmann::json::parse(document);
        if (std::isfinite(c.progress)) {
            // What reads back: the float where the figure was one, else the double itself.
            const auto single = static_cast<float>(c.progress);
            const bool isFloat = std::fabs(c.progress) <= std::numeric_limits<float>::max() &&
                                 static_cast<double>(single) == c.progress;
            if (isFloat) {
                EXPECT_EQ(static_cast<float>(parsed["progress"].get<double>()), single);
            } else {
                EXPECT_EQ(parsed["progress"].get<double>(), c.progress);
            }
            EXPECT_EQ(static_cast<float>(parsed["qos_type_to_progress"]["TCP"].get<double>()), c.typeProgress);
        }
    }
}

TEST_F(WrapperTest, WithoutADelegateEveryEventIsANotification) {
    NotificationLog notifications;
    wrapper->installCallbacks();
    vyl::IntermediateMeasurementCallback record;
    record.dlAvgMbps = 12.5;
    record.ulAvgMbps = 0;
    record.isPretest = true;
    record.rttAvgMs = 15;
    vyl::Log::onIntermediateResult(record);
    vyl::Log::onFullResult(std::make_shared<vyl::FullMeasurementCallback>());
    vyl::Log::onQosUpdate(std::make_shared<vyl::QosProgressUpdate>(vyl::QosProgressUpdate{"QOS_END", 1, {}, {}, {}}));
    vyl::Log::onErrorCallback(std::make_shared<vyl::ErrorCallback>("speed test failed", vyl::ErrorReason::MEASUREMENT_FAILED));

    ASSERT_TRUE(eventually([&] { return notifications.events().size() == 4; }));
    const auto intermediate = notifications.of("intermediate");
    ASSERT_EQ(intermediate.size(), 1u);
    EXPECT_EQ(intermediate[0].intermediateStrings,
              (foundation::List{Value("12.500000"), Value("0.000000"), Value("true"), Value("15.000000")}));
    ASSERT_EQ(notifications.count("full"), 1u);
    EXPECT_TRUE(notifications.of("full")[0].full);
    EXPECT_EQ(notifications.of("qos").at(0).qosDocument,
              R"({"qos_test_state":"QOS_END","progress":1.0,"started_qos_types":[],"finished_qos_types":[],"qos_type_to_progress":{}})");
    const foundation::Error error = *notifications.of("error").at(0).error;
    EXPECT_EQ(error.domain(), foundation::NSPOSIXErrorDomain);
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.localizedDescription(), "speed test failed");
}

TEST_F(WrapperTest, TheDelegateGetsWhatItImplementsAndNotificationsTheRest) {
    NotificationLog notifications;
    EventLog heard;
    const auto delegate = recordingDelegate(heard, {"qos", "error"});
    wrapper->setDelegate(delegate);
    wrapper->installCallbacks();
    vyl::Log::onQosUpdate(std::make_shared<vyl::QosProgressUpdate>());
    // Delivered on the reporting thread, before the report returns.
    EXPECT_EQ(heard.count("qos"), 1u);
    vyl::Log::onErrorCallback(std::make_shared<vyl::ErrorCallback>("bad \xFF byte", vyl::ErrorReason::MEASUREMENT_FAILED));
    vyl::Log::onIntermediateResult(vyl::IntermediateMeasurementCallback{});
    ASSERT_TRUE(eventually([&] { return heard.count("error") == 1 && notifications.count("intermediate") == 1; }));
    // Bytes that are no UTF-8 do not cost the error its message.
    EXPECT_EQ(heard.of("error")[0].error->localizedDescription(), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(notifications.count("qos"), 0u);
    EXPECT_EQ(notifications.count("error"), 0u);

    // A delegate that has gone away hears nothing; the notifications take over.
    std::weak_ptr<tervane::wrapper::VylServiceDelegate> gone;
    {
        auto shortLived = recordingDelegate(heard);
        gone = shortLived;
        wrapper->setDelegate(shortLived);
    }
    EXPECT_FALSE(wrapper->delegate());
    vyl::Log::onQosUpdate(std::make_shared<vyl::QosProgressUpdate>());
    EXPECT_EQ(notifications.count("qos"), 1u);
    EXPECT_EQ(heard.count("qos"), 1u);
}

// The QoS progress as the core reports it, with every part that JSON cannot
// carry as it stands (a figure that is no number, bytes that are no UTF-8, in
// each place of the document): each report still reaches the delegate as a
// document, on the reporting thread, and none turns into an error, which
// would take the report's place.
TEST_F(WrapperTest, QosProgressThatJsonCannotCarryAsItStandsStillReachesTheDelegateAsADocument) {
    NotificationLog notifications;
    EventLog heard;
    const auto delegate = recordingDelegate(heard, {"qos", "error"});
    wrapper->setDelegate(delegate);
    wrapper->installCallbacks();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const std::string bad = "\xFF\xC0\xAF";  // a stray byte and an overlong '/'
    const std::string replaced = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
    struct Case {
        const char* name;
        vyl::QosProgressUpdate update;
        nlohmann::json expected;
    };
    const auto document = [](nlohmann::json state, nlohmann::json progress, nlohmann::json started,
                             nlohmann::json finished, nlohmann::json types) {
        return nlohmann::json{{"qos_test_state", state},     {"progress", progress},
                              {"started_qos_types", started}, {"finished_qos_types", finished},
                              {"qos_type_to_progress", types}};
    };
    const nlohmann::json none = nlohmann::json::array();
    const nlohmann::json noTypes = nlohmann::json::object();
    const Case cases[] = {
        {"progress that is no number", {"QOS_RUNNING", nan, {}, {}, {}},
         document("QOS_RUNNING", nullptr, none, none, noTypes)},
        {"a type's progress that is infinite", {"QOS_RUNNING", 0.5, {"TCP"}, {}, {{"TCP", -infinity}}},
         document("QOS_RUNNING", 0.5, {"TCP"}, none, {{"TCP", nullptr}})},
        {"a state that is no UTF-8", {"QOS_" + bad, 1, {}, {}, {}},
         document("QOS_" + replaced, 1.0, none, none, noTypes)},
        {"type names that are no UTF-8", {"QOS_END", 1, {bad}, {"UDP" + bad}, {{"DNS" + bad, 1.0f}}},
         document("QOS_END", 1.0, {replaced}, {"UDP" + replaced}, {{"DNS" + replaced, 1.0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = heard.count("qos");
        vyl::Log::onQosUpdate(std::make_shared<vyl::QosProgressUpdate>(c.update));
        // Delivered before the report returns; a document that could not be
        // written would have gone out as an error in its place.
        ASSERT_EQ(heard.count("qos"), before + 1);
        const std::string text = heard.of("qos").back().qosDocument;
        ASSERT_TRUE(nlohmann::json::accept(text)) << text;
        EXPECT_EQ(nlohmann::json::parse(text), c.expected) << text;
    }
    EXPECT_EQ(heard.count("error"), 0u);
    EXPECT_TRUE(notifications.events().empty());
}

TEST_F(WrapperTest, UnreadableStartParametersGiveOneErrorAndLeaveDroppingHandlers) {
    const char* const texts[] = {"[]", "not json", R"({"performQos": "yes"})"};
    for (const char* parameters : texts) {
        SCOPED_TRACE(parameters);
        NotificationLog notifications;
        EXPECT_EQ(wrapper->startMeasurementWithConfiguration(text(parameters)), nullptr);
        ASSERT_TRUE(eventually([&] { return notifications.count("error") == 1; }));
        const foundation::Error error = *notifications.of("error")[0].error;
        EXPECT_EQ(error.code(), -1);
        EXPECT_EQ(error.domain(), foundation::NSPOSIXErrorDomain);
        EXPECT_FALSE(error.localizedDescription().empty());

        // The hub's handlers drop their records now.
        vyl::Log::onIntermediateResult(vyl::IntermediateMeasurementCallback{});
        vyl::Log::onQosUpdate(std::make_shared<vyl::QosProgressUpdate>());
        vyl::Log::onErrorCallback(std::make_shared<vyl::ErrorCallback>("late", vyl::ErrorReason::MEASUREMENT_FAILED));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(notifications.events().size(), 1u);
    }
}

TEST_F(WrapperTest, ARecordAfterStopIsDropped) {
    NotificationLog notifications;
    EventLog heard;
    const auto delegate = recordingDelegate(heard);
    wrapper->setDelegate(delegate);
    wrapper->installCallbacks();
    vyl::Log::onIntermediateResult(vyl::IntermediateMeasurementCallback{});
    ASSERT_TRUE(eventually([&] { return heard.count("intermediate") == 1; }));
    wrapper->stopMeasurement();
    vyl::Log::onIntermediateResult(vyl::IntermediateMeasurementCallback{});
    vyl::Log::onQosUpdate(std::make_shared<vyl::QosProgressUpdate>());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(heard.events().size(), 1u);
    EXPECT_TRUE(notifications.events().empty());
}

TEST_F(WrapperTest, ApplicationInformationIsWrittenWhole) {
    const auto previous = tervane::measurement_library::SystemInformationService::applicationInformation();
    wrapper->setFlutterConfiguration(text("3.1.0"), 310, text("deadbeef"), text("Europe/Vienna"));
    const auto information = tervane::measurement_library::SystemInformationService::applicationInformation();
    EXPECT_EQ(information.appVersionName, "3.1.0");
    EXPECT_EQ(information.appVersionCode, 310);
    EXPECT_EQ(information.appGitRevision, "deadbeef");
    EXPECT_EQ(information.timezone, "Europe/Vienna");

    // Readers on other threads always see one write whole.
    std::atomic<bool> torn{false};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const auto seen = tervane::measurement_library::SystemInformationService::applicationInformation();
            if ((seen.appVersionName == "a") != (seen.timezone == "UTC-a")) torn = true;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const bool a = i % 2 == 0;
        wrapper->setFlutterConfiguration(text(a ? "a" : "b"), i, text("r"), text(a ? "UTC-a" : "UTC-b"));
    }
    done = true;
    reader.join();
    EXPECT_FALSE(torn);
    tervane::measurement_library::SystemInformationService::setApplicationInformation(previous);
}

}  // namespace
