#include "PhaseLines.h"

#include <algorithm>

namespace tervane::cli {

void PhaseLines::record(const std::string& phase, std::string line) {
    if (!phase_.empty() && phase != phase_) {
        flush();
    }
    phase_ = phase;
    line_ = std::move(line);
}

void PhaseLines::flush() { flushAs(line_); }

void PhaseLines::flushAs(std::string line) {
    if (phase_.empty()) {
        return;
    }
    phase_.clear();
    line_.clear();
    write_(line);
}

void PhaseLines::finish(const std::vector<std::string>& failed,
                        const std::function<std::string(const std::string& phase)>& failedLine) {
    if (std::find(failed.begin(), failed.end(), phase_) == failed.end()) {
        flush();
        return;
    }
    flushAs(failedLine(phase_));
}

std::optional<double> PhaseFigure::take(const std::string& phase, std::optional<double> figure, bool atItsEnd) {
    if (phase != phase_) {
        phase_ = phase;
        figure_.reset();
        completed_ = false;
    }
    if (figure) figure_ = figure;
    if (figure && atItsEnd) completed_ = true;
    return figure_;
}

}  // namespace tervane::cli
