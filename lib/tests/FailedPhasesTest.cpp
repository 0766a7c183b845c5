#include <gtest/gtest.h>

#include "shared/client/result/FailedPhases.h"

namespace {

using namespace shared::client::result;

PhaseParts everyPart() {
    PhaseParts parts;
    parts.rtt_tcp = parts.rtt_udp = parts.dl = parts.ul = true;
    parts.udp_sent = 500;
    parts.udp_lost = 3;
    return parts;
}

TEST(FailedPhases, NamesEachPhaseWithoutFiguresInTheOrderThePhasesRun) {
    const PhaseSelection all{true, true, true, true};
    struct Case {
        const char* name;
        PhaseSelection enabled;
        PhaseParts parts;
        std::string described;
        bool anyFigures;
    };
    PhaseParts allLost = everyPart();
    allLost.udp_lost = 500;
    PhaseParts noPingCounted = everyPart();
    noPingCounted.udp_sent = 0;
    noPingCounted.udp_lost = 0;
    PhaseParts pretestFailed = everyPart();
    pretestFailed.rtt_tcp = pretestFailed.dl = false;
    pretestFailed.errors = {{"dl_pretest", "timed out while reading data"}};
    PhaseParts errorsOutOfOrder;
    errorsOutOfOrder.errors = {{"ul", "uplink closed"}, {"rtt_udp", "no socket"}, {"ul_pretest", "weak"}};
    PhaseParts nothing;
    PhaseParts udpAlone;
    udpAlone.rtt_udp = true;
    udpAlone.udp_sent = 10;
    PhaseParts unknownKey = everyPart();
    unknownKey.errors = {{"not_a_phase", "whatever"}};
    const Case cases[] = {
        {"every phase gave figures", all, everyPart(), "", true},
        {"no UDP ping answered", all, allLost, "RTT UDP (no ping answered)", true},
        {"no UDP ping accounted for", all, noPingCounted, "RTT UDP (no ping answered)", true},
        {"a failed pretest and the phases it skipped", all, pretestFailed,
         "download pretest (timed out while reading data); RTT TCP (no result); download (no result)", true},
        {"the errors' order is not the phases'", all, errorsOutOfOrder,
         "RTT TCP (no result); RTT UDP (no socket); download (no result); upload pretest (weak); upload (uplink closed)",
         false},
        {"disabled phases lack nothing", PhaseSelection{false, true, false, false}, udpAlone,
         "", true},
        {"the one enabled phase without its part", PhaseSelection{false, false, false, true}, nothing,
         "upload (no result)", false},
        {"a key of no phase is passed over", all, unknownKey, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PhaseVerdict verdict = judge_phases(c.enabled, c.parts);
        EXPECT_EQ(verdict.describe(), c.described);
        EXPECT_EQ(verdict.any_figures, c.anyFigures);
        EXPECT_EQ(verdict.failed.empty(), c.described.empty());
    }
}

TEST(FailedPhases, ReadsTheRecordsAndTheClientsSelection) {
    MeasurementResult result;
    result.rtt_udp = RttUdpResult{};
    result.rtt_udp->num_lost = 0;  // no RttResult: nothing accounted for
    result.ul = ThroughputResult{};
    result.errors = {{phaseKeyDownlink, "refused"}};
    shared::client::config::ClientConfig config;
    config.rtt_tcp_enabled = false;
    const PhaseVerdict verdict = judge_phases(PhaseSelection::of(config), PhaseParts::of(result));
    ASSERT_EQ(verdict.failed.size(), 2u);
    EXPECT_EQ(verdict.failed[0], (FailedPhase{"rtt_udp", "RTT UDP", "no ping answered"}));
    EXPECT_EQ(verdict.failed[1], (FailedPhase{"dl", "download", "refused"}));
    EXPECT_TRUE(verdict.any_figures) << "the upload gave its figures";
}

// The rule on a result as the client hands it out: what it finds without figures leaves the
// result and is named in its errors; the rest stays as it is.
TEST(FailedPhases, AResultKeepsNoPartThatFailedAndNamesIt) {
    const auto udp = [](std::uint32_t sent, std::uint32_t lost) {
        RttUdpResult part;
        part.rtt_result = RttResult{};
        part.rtt_result->num_sent = sent;
        part.num_lost = lost;
        return part;
    };
    struct Case {
        const char* name;
        MeasurementResult result;
        bool udpKept;
        std::vector<std::pair<std::string, std::string>> errors;
    };
    MeasurementResult answered;
    answered.rtt_tcp = RttTcpResult{};
    answered.rtt_udp = udp(500, 3);
    answered.dl = ThroughputResult{};
    MeasurementResult noneAnswered = answered;
    noneAnswered.rtt_udp = udp(500, 500);
    MeasurementResult noneAnsweredAndARefusedUpload = noneAnswered;
    noneAnsweredAndARefusedUpload.errors = {{"ul", "refused"}};
    MeasurementResult nonePinged = answered;
    nonePinged.rtt_udp = udp(0, 0);
    MeasurementResult skippedPhases;
    skippedPhases.errors = {{"dl_pretest", "timed out"}};
    const Case cases[] = {
        {"every part with figures", answered, true, {}},
        {"no ping answered", noneAnswered, false, {{"rtt_udp", "no ping answered"}}},
        {"beside a phase named already", noneAnsweredAndARefusedUpload, false,
         {{"ul", "refused"}, {"rtt_udp", "no ping answered"}}},
        {"no ping sent", nonePinged, false, {{"rtt_udp", "no ping answered"}}},
        {"phases without a part are not named", skippedPhases, false, {{"dl_pretest", "timed out"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeasurementResult result = c.result;
        leave_out_failed_parts(result);
        EXPECT_EQ(result.rtt_udp.has_value(), c.udpKept);
        EXPECT_EQ(result.rtt_tcp.has_value(), c.result.rtt_tcp.has_value());
        EXPECT_EQ(result.dl.has_value(), c.result.dl.has_value());
        EXPECT_EQ(result.errors, c.errors);
        // What the rule found is said once: the result judged again names the same phases.
        const auto before = judge_phases(PhaseSelection{true, true, true, false}, PhaseParts::of(c.result)).describe();
        EXPECT_EQ(judge_phases(PhaseSelection{true, true, true, false}, PhaseParts::of(result)).describe(), before);
    }
}

}  // namespace
