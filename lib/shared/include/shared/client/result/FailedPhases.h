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

// What a run's result holds, as far as the failed-phase rule looks at it.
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

    // The parts of a result: the client's records (MeasurementResult), or another reading of
    // the result document with its members (rtt_tcp, rtt_udp with num_lost and its pings sent,
    // dl, ul, errors as (phase key, text) pairs).
    template <class Result>
    static PhaseParts of(const Result& result) {
        PhaseParts parts;
        parts.rtt_tcp = result.rtt_tcp.has_value();
        if (result.rtt_udp) {
            parts.rtt_udp = true;
            parts.udp_sent = pings_sent(*result.rtt_udp);
            parts.udp_lost = result.rtt_udp->num_lost.value_or(0);
        }
        parts.dl = result.dl.has_value();
        parts.ul = result.ul.has_value();
        parts.errors = result.errors;
        return parts;
    }

private:
    // The records keep the count in the part's round-trip result; the document has it flat.
    template <class Udp>
    static std::uint32_t pings_sent(const Udp& udp) {
        if constexpr (requires { udp.rtt_result; }) {
            return udp.rtt_result ? udp.rtt_result->num_sent.value_or(0) : 0;
        } else {
            return udp.num_sent.value_or(0);
        }
    }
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
