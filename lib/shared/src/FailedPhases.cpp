#include "shared/client/result/FailedPhases.h"

#include <algorithm>

namespace shared::client::result {

namespace {

// The phases in the order they run; the pretests have no part of their own and are named only
// when the errors name them.
struct PhaseName {
    const char* key;
    const char* name;
};
constexpr PhaseName phaseNames[] = {
    {phaseKeyDownlinkPretest, "download pretest"}, {phaseKeyRttTcp, "RTT TCP"},
    {phaseKeyRttUdp, "RTT UDP"},                   {phaseKeyDownlink, "download"},
    {phaseKeyUplinkPretest, "upload pretest"},     {phaseKeyUplink, "upload"},
};

}  // namespace

PhaseSelection PhaseSelection::of(const config::ClientConfig& config) {
    return PhaseSelection{config.rtt_tcp_enabled, config.rtt_udp_enabled, config.downlink_enabled,
                          config.uplink_enabled};
}

std::string PhaseVerdict::describe() const {
    std::string text;
    for (const auto& phase : failed) {
        text += (text.empty() ? "" : "; ") + phase.name + " (" + phase.cause + ")";
    }
    return text;
}

PhaseVerdict judge_phases(const PhaseSelection& enabled, const PhaseParts& parts) {
    const bool udp_answered = parts.udp_lost < parts.udp_sent;
    // Per phase with a part: whether it was asked for, and what it lacks (nullptr: nothing).
    const auto lacking = [&](std::string_view key) -> std::pair<bool, const char*> {
        if (key == phaseKeyRttTcp) return {enabled.rtt_tcp, parts.rtt_tcp ? nullptr : "no result"};
        if (key == phaseKeyRttUdp) {
            return {enabled.rtt_udp, !parts.rtt_udp ? "no result" : udp_answered ? nullptr : "no ping answered"};
        }
        if (key == phaseKeyDownlink) return {enabled.downlink, parts.dl ? nullptr : "no result"};
        if (key == phaseKeyUplink) return {enabled.uplink, parts.ul ? nullptr : "no result"};
        return {false, nullptr};
    };
    PhaseVerdict verdict;
    for (const auto& phase : phaseNames) {
        const auto named = std::find_if(parts.errors.begin(), parts.errors.end(),
                                        [&](const auto& error) { return error.first == phase.key; });
        const auto [asked, lack] = lacking(phase.key);
        if (named != parts.errors.end()) {
            verdict.failed.push_back({phase.key, phase.name, named->second});
        } else if (asked && lack != nullptr) {
            verdict.failed.push_back({phase.key, phase.name, lack});
        } else if (asked) {
            verdict.any_figures = true;
        }
    }
    return verdict;
}

void leave_out_failed_parts(MeasurementResult& result) {
    const PhaseSelection present{result.rtt_tcp.has_value(), result.rtt_udp.has_value(), result.dl.has_value(),
                                 result.ul.has_value()};
    const PhaseVerdict verdict = judge_phases(present, PhaseParts::of(result));
    for (const auto& phase : verdict.failed) {
        if (phase.key == phaseKeyRttTcp) result.rtt_tcp.reset();
        if (phase.key == phaseKeyRttUdp) result.rtt_udp.reset();
        if (phase.key == phaseKeyDownlink) result.dl.reset();
        if (phase.key == phaseKeyUplink) result.ul.reset();
        const bool named = std::any_of(result.errors.begin(), result.errors.end(),
                                       [&](const auto& error) { return error.first == phase.key; });
        if (!named) {
            result.errors.emplace_back(phase.key, phase.cause);
        }
    }
}

}  // namespace shared::client::result
