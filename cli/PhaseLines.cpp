#include "PhaseLines.h"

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
