// The VoIP test: its call command, packets and report reading as rules, and
// whole calls against the QoS peer over real loopback sockets (the peer
// streams RTP back and reports the figures of the stream it received).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QosControlConnection.h"
#include "peers/QosPeer.h"
#include "support/FreePort.h"
#include "support/QosTaskRun.h"
#include "support/TimeFactor.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/VoipTask.h"

using namespace tervane::measurement_library;
using namespace std::chrono_literals;
using tervane::testing::QosPeer;
using EventKind = QosPeer::EventKind;
namespace qp = tervane::testing::qos_peer;

namespace {

const std::string tokenLine = qp::makeTokenLine("0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10");

std::unique_ptr<VoipTaskConfiguration> configurationFor(const std::string& timeout = "3000000000") {
    auto configuration = std::make_unique<VoipTaskConfiguration>();
    configuration->qostest = "VOIP";
    configuration->qos_test_uid = "401";
    configuration->timeout = timeout;
    configuration->server_addr = "127.0.0.1";
    configuration->out_port = std::to_string(tervane::testing::freeLoopbackPortBelowEphemeralRange(SOCK_DGRAM));
    return configuration;
}

const VoipTaskResult& asVoip(const std::unique_ptr<TaskResult>& result) {
    return dynamic_cast<const VoipTaskResult&>(*result);
}

// ---- Rules ---------------------------------------------------------------------

TEST(VoipTaskRulesTest, CallCommandForTheConfiguration) {
    VoipTaskConfiguration defaults;
    defaults.out_port = "5004";
    VoipTaskConfiguration other = defaults;
    other.sample_rate = 16000;
    other.bps = 16;
    other.payload = 0;
    other.buffer = 50000000;
    struct Case {
        const char* name;
        const VoipTaskConfiguration* configuration;
        std::uint64_t callNs;
        std::int64_t delayNs;
        std::string command;
    };
    for (const Case& c : {
             Case{"defaults", &defaults, 1000000000, 20000000, "VOIPTEST 5004 0 8000 8 20 1000 0 8 100000000"},
             Case{"30 ms", &defaults, 1000000000, 30000000, "VOIPTEST 5004 0 8000 8 30 1000 0 8 100000000"},
             Case{"three seconds", &defaults, 3000000000, 20000000, "VOIPTEST 5004 0 8000 8 20 3000 0 8 100000000"},
             Case{"fractional milliseconds", &defaults, 1000000000, 20000500,
                  "VOIPTEST 5004 0 8000 8 20.0005 1000 0 8 100000000"},
             Case{"other numbers", &other, 500000000, 10000000, "VOIPTEST 5004 0 16000 16 10 500 0 0 50000000"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoipTask::callCommand(*c.configuration, c.callNs, c.delayNs), c.command);
    }
}

TEST(VoipTaskRulesTest, TimestampsCountTheSamplesExactly) {
    struct Case {
        const char* name;
        std::uint64_t index;
        std::uint32_t rate;
        std::int64_t delayNs;
        std::uint32_t timestamp;
    };
    for (const Case& c : {
             Case{"20 ms at 8000 Hz", 1, 8000, 20000000, 160},
             Case{"30 ms at 8000 Hz: 240, not 239", 1, 8000, 30000000, 240},
             Case{"30 ms at 8000 Hz, packet 32", 32, 8000, 30000000, 7680},
             Case{"fractional samples stay exact over the stream", 3, 11025, 30000000, 992},
             Case{"44.1 kHz", 7, 44100, 20000000, 6174},
             Case{"wraps modulo 2^32", 26843546, 8000, 20000000, 64},
             Case{"sample rate 0", 5, 0, 20000000, 0},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoipTask::rtpTimestamp(c.index, c.rate, c.delayNs), c.timestamp);
    }
}

TEST(VoipTaskRulesTest, PacketBytes) {
    using Bytes = VoipTask::RtpHeaderBytes;
    struct Case {
        const char* name;
        std::uint64_t index;
        std::uint8_t payloadType;
        Bytes bytes;
    };
    for (const Case& c : {
             Case{"first: marker, SSRC of call 123456", 0, 8, {0x80, 0x88, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0xE2, 0x40}},
             Case{"second: no marker", 1, 8, {0x80, 0x08, 0, 1, 0, 0, 0, 160, 0x00, 0x01, 0xE2, 0x40}},
             Case{"the configured payload type", 2, 0, {0x80, 0x00, 0, 2, 0, 0, 0x01, 0x40, 0x00, 0x01, 0xE2, 0x40}},
             Case{"sequence wraps after 65535", 65536, 8,
                  {0x80, 0x08, 0, 0, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x01, 0xE2, 0x40}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoipTask::rtpPacket(c.index, c.payloadType, 8000, 20000000, 123456), c.bytes);
    }
}

TEST(VoipTaskRulesTest, ReportOfTheServer) {
    const auto counting = VoipTask::outgoingFigures("VOIPRESULT 1 2 3 4 5 6 7 8 9 10");
    ASSERT_NE(counting, nullptr);
    EXPECT_EQ(counting->maxJitter, 1);
    EXPECT_EQ(counting->meanJitter, 2);
    EXPECT_EQ(counting->maxDelta, 3);
    EXPECT_EQ(counting->skew, 4);
    EXPECT_EQ(counting->numPackets, 5);
    EXPECT_EQ(counting->sequenceErrors, 6);
    EXPECT_EQ(counting->shortSequence, 7);
    EXPECT_EQ(counting->longSequence, 8);
    EXPECT_EQ(counting->intervalsOverBuffer, 9);
    EXPECT_EQ(counting->meanExcessOverBuffer, 10);

    const auto negative = VoipTask::outgoingFigures("VOIPRESULT -5 0 0 0 0 0 0 0 0 0");
    ASSERT_NE(negative, nullptr);
    EXPECT_EQ(negative->maxJitter, -5);

    EXPECT_NE(VoipTask::outgoingFigures("report: VOIPRESULT 0 0 0 -1 0 0 0 0 0 0 and more"), nullptr);
    EXPECT_EQ(VoipTask::outgoingFigures("ERR"), nullptr);
    EXPECT_EQ(VoipTask::outgoingFigures("VOIPRESULT 1 2 3"), nullptr);
    EXPECT_THROW(VoipTask::outgoingFigures("VOIPRESULT - 0 0 0 0 0 0 0 0 0"), std::invalid_argument);
}

TEST(VoipTaskRulesTest, ConfigurationErrors) {
    EXPECT_FALSE(VoipTask::canHandleTestRequest(nullptr));
    TcpTaskConfiguration otherKind;
    EXPECT_FALSE(VoipTask::canHandleTestRequest(&otherKind));
    VoipTaskConfiguration voip;
    EXPECT_TRUE(VoipTask::canHandleTestRequest(&voip));
    const auto task = VoipTask::createInstance(&voip);
    EXPECT_EQ(task->name(), "VOIP");
    EXPECT_EQ(task->status, TASK_STATUS_NOT_RUN);
    EXPECT_TRUE(task->hasControlServerConnection());

    auto noPort = configurationFor();
    noPort->out_port.clear();
    auto noDelay = configurationFor();
    noDelay->delay = "0";
    auto negativeLength = configurationFor();
    negativeLength->call_duration = "-1";
    auto bigPayload = configurationFor();
    bigPayload->payload = 128;
    struct Case {
        const char* name;
        TaskConfiguration* configuration;
        std::string error;
    };
    for (const Case& c : {
             Case{"no configuration", nullptr, "No configuration provided"},
             Case{"another test's configuration", &otherKind, "Configuration is not a Voip Task configuration"},
             Case{"no port", noPort.get(), "out_port is not set, cannot continue with VOIP task"},
             Case{"no spacing", noDelay.get(), "delay is not above 0, cannot continue with VOIP task"},
             Case{"negative call length", negativeLength.get(),
                  "call_duration is negative, cannot continue with VOIP task"},
             Case{"payload type beyond 7 bits", bigPayload.get(),
                  "payload is no RTP payload type, cannot continue with VOIP task"},
         }) {
        SCOPED_TRACE(c.name);
        VoipTask failing;
        failing.configure(c.configuration);
        try {
            failing.doRunTask();
            ADD_FAILURE() << "no exception";
        } catch (const TaskException& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// ---- Calls against the QoS peer --------------------------------------------------

tervane::testing::QosTaskRun<VoipTask> run(QosPeer& peer, VoipTaskConfiguration& configuration) {
    return tervane::testing::runQosTask<VoipTask>(peer.port(), tokenLine, configuration);
}

// The result with the arrivals its incoming figures were taken from: a copy of a packet that comes
// in meanwhile replaces its first's arrival, so both are taken again until nothing came between.
struct ResultAndArrivals {
    std::unique_ptr<TaskResult> result;
    std::vector<VoipTask::Arrival> arrivals;
};

bool sameArrivals(const std::vector<VoipTask::Arrival>& a, const std::vector<VoipTask::Arrival>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.packet.sequenceNumber == y.packet.sequenceNumber && x.arrivalNs == y.arrivalNs;
    });
}

ResultAndArrivals resultWithItsArrivals(VoipTask& task) {
    for (;;) {
        auto before = task.incomingArrivals();
        auto result = task.getResult();
        if (sameArrivals(before, task.incomingArrivals())) {
            return {std::move(result), std::move(before)};
        }
    }
}

struct SequenceFigures {
    std::uint64_t packets;
    std::uint64_t errors;
    std::uint64_t shortRun;
    std::uint64_t longRun;
};

struct CallCase {
    const char* name;
    std::function<void(QosPeer::Knobs&)> knobs;
    std::string delay;
    std::uint64_t callNs;
    std::uint32_t payload;
    std::uint32_t step;         // timestamp step of the packets sent
    std::uint64_t packets;      // sent each way
    SequenceFigures incoming;   // of the stream the peer sent back
    SequenceFigures outgoing;   // of this side's stream, as the peer counted it
};

void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name; }

class VoipCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(VoipCall, BothDirectionsAreMeasured) {
    const auto& c = GetParam();
    QosPeer peer;
    peer.updateKnobs(c.knobs);
    auto configuration = configurationFor();
    configuration->delay = c.delay;
    configuration->call_duration_ns = c.callNs;
    configuration->payload = c.payload;
    const auto r = run(peer, *configuration);
    ASSERT_EQ(r.task->status, TASK_STATUS_OK);

    const auto snapshot = resultWithItsArrivals(*r.task);
    const auto& voip = asVoip(snapshot.result);
    EXPECT_EQ(voip.status, "OK");
    EXPECT_EQ(voip.voip_result_status, "OK");
    EXPECT_EQ(voip.voip_objective_payload, c.payload);
    EXPECT_EQ(voip.voip_objective_call_duration, c.callNs);
    EXPECT_EQ(voip.voip_objective_delay, std::stoull(c.delay));
    EXPECT_EQ(voip.voip_objective_out_port, std::stoul(configuration->out_port));
    EXPECT_EQ(voip.voip_objective_sample_rate, 8000u);
    EXPECT_EQ(voip.voip_objective_bits_per_sample, 8u);
    EXPECT_EQ(voip.voip_objective_buffer, 100000000u);

    const auto calls = peer.voipCalls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    // The peer's stream is owed whole only if all of it left before this side stopped waiting
    // for it: its first packet's arrival, the spacings of the rest and the jitter buffer, as in a
    // call. A peer starved past that on a loaded machine sends the rest too late to count, and
    // then the table's incoming figures do not apply (those of the packets that came still do).
    std::optional<std::int64_t> firstArrival;
    for (const auto& arrival : snapshot.arrivals) {
        firstArrival = std::min(firstArrival.value_or(static_cast<std::int64_t>(arrival.arrivalNs)),
                                static_cast<std::int64_t>(arrival.arrivalNs));
    }
    const std::int64_t waitedUntil = firstArrival.value_or(0) +
                                     static_cast<std::int64_t>((c.packets - 1) * std::stoull(c.delay)) +
                                     static_cast<std::int64_t>(voip.voip_objective_buffer);
    const bool streamInTime =
        firstArrival && std::all_of(call.sentPackets.begin(), call.sentPackets.end(), [&](const auto& sent) {
            return sent.sentNs < waitedUntil - 1'000'000;
        });

    // What this side received of the peer's stream, and what the peer
    // received of this side's.
    struct Direction {
        const char* name;
        SequenceFigures figures;
        std::int64_t maxJitter;
        std::int64_t meanJitter;
        const SequenceFigures& expected;
    };
    for (const Direction& d :
         {Direction{"in",
                    {voip.voip_result_in_num_packets, voip.voip_result_in_sequence_error,
                     voip.voip_result_in_short_seq, voip.voip_result_in_long_seq},
                    voip.voip_result_in_max_jitter, voip.voip_result_in_mean_jitter, c.incoming},
          Direction{"out",
                    {voip.voip_result_out_num_packets, voip.voip_result_out_sequence_error,
                     voip.voip_result_out_short_seq, voip.voip_result_out_long_seq},
                    voip.voip_result_out_max_jitter, voip.voip_result_out_mean_jitter, c.outgoing}}) {
        SCOPED_TRACE(d.name);
        if (&d.expected != &c.incoming || streamInTime) {
            EXPECT_EQ(d.figures.packets, d.expected.packets);
            EXPECT_EQ(d.figures.errors, d.expected.errors);
            EXPECT_EQ(d.figures.shortRun, d.expected.shortRun);
            EXPECT_EQ(d.figures.longRun, d.expected.longRun);
        } else {
            std::cout << "the peer's stream left too late for the table's incoming figures\n";
        }
        EXPECT_GE(d.maxJitter, d.meanJitter);
        EXPECT_GE(d.meanJitter, 0);
    }

    // What this side kept of the peer's stream: each packet one the peer sent, arrived after it
    // left, and the incoming figures those the peer's own reckoning gives of these arrivals.
    if (streamInTime) {
        ASSERT_EQ(snapshot.arrivals.size(), c.incoming.packets);
    }
    for (const auto& sent : call.sentPackets) {
        if (sent.sentNs < waitedUntil - 1'000'000) {
            EXPECT_TRUE(std::any_of(snapshot.arrivals.begin(), snapshot.arrivals.end(), [&](const auto& arrival) {
                return arrival.packet.sequenceNumber == sent.header.sequence;
            })) << "packet " << sent.header.sequence << " left in time and was not kept";
        }
    }
    std::vector<qp::RtpArrival> inArrivalOrder;
    for (const auto& arrival : snapshot.arrivals) {
        SCOPED_TRACE(arrival.packet.sequenceNumber);
        const auto sent = std::find_if(call.sentPackets.begin(), call.sentPackets.end(), [&](const auto& s) {
            return s.header.sequence == arrival.packet.sequenceNumber;
        });
        ASSERT_NE(sent, call.sentPackets.end()) << "a packet the peer never sent";
        EXPECT_EQ(static_cast<std::uint32_t>(arrival.packet.timestamp), sent->header.timestamp);
        EXPECT_EQ(arrival.packet.ssrc, sent->header.ssrc);
        EXPECT_EQ(arrival.packet.payloadType, sent->header.payloadType);
        EXPECT_GE(static_cast<std::int64_t>(arrival.arrivalNs), sent->sentNs) << "arrived before it left";
        qp::RtpArrival reckoned;
        reckoned.header = sent->header;
        reckoned.arrivalNs = static_cast<std::int64_t>(arrival.arrivalNs);
        inArrivalOrder.push_back(reckoned);
    }
    std::stable_sort(inArrivalOrder.begin(), inArrivalOrder.end(),
                     [](const auto& a, const auto& b) { return a.arrivalNs < b.arrivalNs; });
    const auto in = qp::computeRtpFigures(inArrivalOrder, 8000, voip.voip_objective_buffer, 0);
    EXPECT_EQ(voip.voip_result_in_max_jitter, in.maxJitter);
    EXPECT_EQ(voip.voip_result_in_mean_jitter, in.meanJitter);
    EXPECT_EQ(voip.voip_result_in_max_delta, static_cast<std::uint64_t>(in.maxDelta));
    EXPECT_EQ(voip.voip_result_in_skew, in.skew);
    EXPECT_EQ(voip.voip_result_in_num_packets, static_cast<std::uint64_t>(in.numPackets));

    // What the peer received of this side's stream, and reported.
    ASSERT_TRUE(call.reported);
    EXPECT_EQ(voip.voip_result_out_max_jitter, call.reported->maxJitter);
    EXPECT_EQ(voip.voip_result_out_mean_jitter, call.reported->meanJitter);
    EXPECT_EQ(voip.voip_result_out_max_delta, call.reported->maxDelta);
    EXPECT_EQ(voip.voip_result_out_skew, call.reported->skew);
    EXPECT_EQ(voip.voip_result_out_num_packets, static_cast<std::uint64_t>(call.reported->numPackets));
    EXPECT_EQ(voip.voip_result_out_sequence_error, static_cast<std::uint64_t>(call.reported->sequenceErrors));
    EXPECT_EQ(voip.voip_result_out_short_seq, static_cast<std::uint64_t>(call.reported->shortSequence));
    EXPECT_EQ(voip.voip_result_out_long_seq, static_cast<std::uint64_t>(call.reported->longSequence));

    ASSERT_EQ(call.receivedHeaders.size(), c.packets);
    for (std::size_t i = 0; i < call.receivedHeaders.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& header = call.receivedHeaders[i];
        EXPECT_EQ(header.sequence, i);
        EXPECT_EQ(header.timestamp, i * c.step);
        EXPECT_EQ(header.marker, i == 0);
        EXPECT_EQ(header.payloadType, static_cast<int>(c.payload));
        EXPECT_EQ(header.ssrc, call.callNumber);
    }
    EXPECT_EQ(call.malformed, 0u);

    const auto requests = peer.events(EventKind::Request);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].line, "GET VOIPRESULT " + std::to_string(call.callNumber) + " +ID401");
}

INSTANTIATE_TEST_SUITE_P(
    VoipTaskTest, VoipCall,
    ::testing::Values(
        CallCase{"one_second_both_ways", [](QosPeer::Knobs&) {}, "20000000.000000", 1000000000, 0, 160, 50,
                 {50, 0, 50, 50}, {50, 0, 50, 50}},
        CallCase{"thirty_ms_apart", [](QosPeer::Knobs&) {}, "30000000", 300000000, 8, 240, 10, {10, 0, 10, 10},
                 {10, 0, 10, 10}},
        CallCase{"server_drops_one", [](QosPeer::Knobs& k) { k.rtpStream.drop = {3}; }, "20000000", 1000000000, 8,
                 160, 50, {49, 1, 3, 46}, {50, 0, 50, 50}},
        CallCase{"server_drops_two", [](QosPeer::Knobs& k) { k.rtpStream.drop = {3, 20}; }, "20000000", 1000000000,
                 8, 160, 50, {48, 2, 3, 29}, {50, 0, 50, 50}},
        CallCase{"server_swaps_two", [](QosPeer::Knobs& k) { k.rtpStream.reorder = {10}; }, "20000000",
                 1000000000, 8, 160, 50, {50, 2, 10, 38}, {50, 0, 50, 50}},
        CallCase{"server_doubles_one", [](QosPeer::Knobs& k) { k.rtpStream.duplicate = {5}; }, "20000000",
                 1000000000, 8, 160, 50, {50, 0, 50, 50}, {50, 0, 50, 50}},
        // The peer's figures of this side's stream, one packet short of it.
        CallCase{"server_leaves_one_out_of_its_figures", [](QosPeer::Knobs& k) { k.rtpIgnore = {4}; }, "20000000",
                 1000000000, 8, 160, 50, {50, 0, 50, 50}, {49, 1, 4, 45}}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::function<void(QosPeer::Knobs&)> knobs;
    std::string timeout;
    int32_t taskStatus;
    bool streamed;          // packets went out to the peer
    bool outgoingFigures;   // the peer's report was read
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class VoipCallFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(VoipCallFailure, EndsWithItsStatus) {
    const auto& c = GetParam();
    QosPeer peer;
    peer.updateKnobs(c.knobs);
    auto configuration = configurationFor(c.timeout);
    configuration->call_duration_ns = 200000000;
    const auto r = run(peer, *configuration);
    EXPECT_LT(r.took, 3s);
    EXPECT_EQ(r.task->status, c.taskStatus);
    const auto result = r.task->getResult();
    const auto& voip = asVoip(result);
    EXPECT_EQ(voip.voip_result_status, voip.status);
    EXPECT_EQ(voip.voip_objective_call_duration, 200000000u);
    ASSERT_TRUE(peer.waitForEvents(EventKind::Request, 1, 5s));
    EXPECT_EQ(peer.events(EventKind::Request)[0].line,
              "VOIPTEST " + configuration->out_port + " 0 8000 8 20 200 0 8 100000000 +ID401");
    const auto calls = peer.voipCalls();
    EXPECT_EQ(!calls.empty() && calls[0].received > 0, c.streamed);
    if (c.taskStatus == TASK_STATUS_OK) {
        EXPECT_EQ(voip.voip_result_in_num_packets, 10u);
    } else {
        EXPECT_EQ(voip.voip_result_in_num_packets, 0u);
    }
    EXPECT_EQ(voip.voip_result_out_num_packets, c.outgoingFigures ? 10u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    VoipTaskTest, VoipCallFailure,
    ::testing::Values(
        FailureCase{"call_refused", [](QosPeer::Knobs& k) { k.refuseCommands.insert(qp::CommandKind::VoipTest); },
                    "3000000000", TASK_STATUS_ERROR, false, false},
        FailureCase{"call_never_answered",
                    [](QosPeer::Knobs& k) { k.neverAnswer.push_back(qp::RequestSelector{"401", {}}); }, "300000000",
                    TASK_STATUS_TIMEOUT, false, false},
        FailureCase{"time_out_of_zero", [](QosPeer::Knobs&) {}, "0", TASK_STATUS_TIMEOUT, false, false},
        FailureCase{"report_refused",
                    [](QosPeer::Knobs& k) { k.refuseCommands.insert(qp::CommandKind::VoipResult); }, "3000000000",
                    TASK_STATUS_OK, true, false},
        FailureCase{"report_never_answered",
                    [](QosPeer::Knobs& k) { k.neverAnswer.push_back(qp::RequestSelector{"401", {2}}); }, "300000000",
                    TASK_STATUS_TIMEOUT, true, false},
        FailureCase{"everything_answered", [](QosPeer::Knobs&) {}, "3000000000", TASK_STATUS_OK, true, true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(VoipTaskTest, CallLengthTextReplacesTheNumber) {
    QosPeer peer;
    peer.updateKnobs([](QosPeer::Knobs& k) { k.refuseCommands.insert(qp::CommandKind::VoipTest); });
    auto configuration = configurationFor();
    configuration->call_duration = "3000000000";
    const auto r = run(peer, *configuration);
    EXPECT_EQ(r.task->status, TASK_STATUS_ERROR);
    EXPECT_EQ(asVoip(r.task->getResult()).voip_objective_call_duration, 3000000000u);
    ASSERT_TRUE(peer.waitForEvents(EventKind::Request, 1, 5s));
    EXPECT_EQ(peer.events(EventKind::Request)[0].line,
              "VOIPTEST " + configuration->out_port + " 0 8000 8 20 3000 0 8 100000000 +ID401");
}

TEST(VoipTaskTest, TheStreamsEndLateWithinTheJitterBufferIsCounted) {
    // The peer's stream comes 100 ms late, its last packet 90 ms later still: after the report has
    // been answered, and near the end of the 100 ms buffer past its time. The run waits for it
    // until that end: it ends with the packet in, or not before the buffer's end, however late a
    // loaded machine brings it.
    QosPeer peer;
    peer.updateKnobs([](QosPeer::Knobs& k) {
        k.rtpStream.delay = 100ms;
        k.rtpStream.late = {9};
        k.rtpStream.lateBy = 90ms;
    });
    auto configuration = configurationFor();
    configuration->call_duration_ns = 200000000;
    const std::uint64_t spacingNs = 20000000;
    auto r = run(peer, *configuration);
    // The figures as the run left them: the stream goes on filling the live ones.
    const auto atEnd = r.task->getResult();
    const auto ended = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    ASSERT_EQ(r.task->status, TASK_STATUS_OK);

    // The last packet comes at last; its arrival and the stream's first are the task's own records.
    const auto deadline = std::chrono::steady_clock::now() + tervane::testing::scaled(5s);
    auto arrivals = r.task->incomingArrivals();
    while (arrivals.size() < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        arrivals = r.task->incomingArrivals();
    }
    ASSERT_EQ(arrivals.size(), 10u);
    const auto first = std::min_element(arrivals.begin(), arrivals.end(), [](const auto& a, const auto& b) {
                           return a.arrivalNs < b.arrivalNs;
                       })->arrivalNs;
    const auto last = arrivals.back();
    ASSERT_EQ(last.packet.sequenceNumber, 9u);
    const std::uint64_t due = first + 9 * spacingNs + configuration->buffer;
    const auto countedAtEnd = asVoip(atEnd).voip_result_in_num_packets;
    if (countedAtEnd != 10u) {
        EXPECT_GE(ended, due) << "the run ended without the last packet, " << (due - ended) / 1000
                              << " us before the buffer's end";
    }
    const auto result = r.task->getResult();
    EXPECT_EQ(asVoip(result).voip_result_in_num_packets, 10u);
    EXPECT_EQ(asVoip(result).voip_result_in_sequence_error, 0u);
}

TEST(VoipTaskTest, StreamKeepsReceivingUntilTheTaskIsDestroyed) {
    // The peer's packets arrive 400 ms late, and its last one a further 600 ms, far past its
    // time and the jitter buffer: doRunTask ends without it.
    QosPeer peer;
    peer.updateKnobs([](QosPeer::Knobs& k) {
        k.rtpStream.delay = 400ms;
        k.rtpStream.late = {19};
        k.rtpStream.lateBy = 600ms;
    });
    auto configuration = configurationFor();
    configuration->call_duration_ns = 400000000;
    auto r = run(peer, *configuration);
    ASSERT_EQ(r.task->status, TASK_STATUS_OK);
    const auto early = asVoip(r.task->getResult()).voip_result_in_num_packets;
    EXPECT_LT(early, 20u);
    std::this_thread::sleep_for(150ms);
    const auto later = asVoip(r.task->getResult()).voip_result_in_num_packets;
    EXPECT_GE(later, early);
    // Destroyed while packets may still come in: the stream's thread ends first.
    r.task.reset();
    std::this_thread::sleep_for(400ms);
}

}  // namespace
