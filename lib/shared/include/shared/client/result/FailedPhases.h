#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shared/client/config/ClientConfig.h"
#include "shared/client/result/MeasurementResult.h"

namespace shared::client::result {

// Which phases a run was asked for.
struct PhaseSelection {
    bool rtt_tcp = false;
    bool rtt_udp = false;
    bool downlink = false;
    bool uplink = false;

    static PhaseSelection of(const config::ClientConfig& config);
};

// What a run's result holds, as far as the failed-phase rule looks at it: each caller fills it
// from its own reading of the result (the records, or the document as a task reads it).
struct PhaseParts {
    bool rtt_tcp = false;
    bool rtt_udp = false;
    // Of the UDP part: the pings accounted for and those lost.
    std::uint32_t udp_sent = 0;
    std::uint32_t udp_lost = 0;
    bool dl = false;
    bool ul = false;
    // (phase key, error text), as the result's "errors" holds them.
    std::vector<std::pair<std::string, std::string>> errors;

    static PhaseParts of(const MeasurementResult& result);
};

// A phase that gave no figures: its key in the document, its name for a reader, and why.
struct FailedPhase {
    std::string key;
    std::string name;
    std::string cause;
    friend bool operator==(const FailedPhase&, const FailedPhase&) = default;
};

struct PhaseVerdict {
    // In the order the phases run.
    std::vector<FailedPhase> failed;
    // Some enabled phase gave its figures.
    bool any_figures = false;

    // "RTT UDP (no ping answered); upload (TEXT)"; empty when none failed.
    std::string describe() const;
};

// The one rule for which phases of a run failed: every phase the result's errors name, with
// its text; else an enabled phase without its part ("no result"), and a UDP part in which no
// ping was answered ("no ping answered": a loss figure, but no round-trip time).
PhaseVerdict judge_phases(const PhaseSelection& enabled, const PhaseParts& parts);

// The same rule on a result the client hands out, so that its document says what the rule
// says: a part that gave no figures (a UDP part in which no ping was answered) is left out,
// and "errors" names its phase with the reason, as it names every phase that failed.
// Phases without a part are left as they are.
void leave_out_failed_parts(MeasurementResult& result);

}  // namespace shared::client::result
