#pragma once

// The speed test's progress where the output is no terminal, the same in both programs: one
// line per phase, the line of its last record, written once a record of another phase comes
// or the run ends. A line that must go out before one of the program's own (flush) leaves
// its phase open: a later record of that phase makes a line again. A phase that failed is
// shown as failed (finish): its last record stands at 100 % and carries the figures of the
// phases before it, which would read as its own.
//
// Threads: one caller at a time (the programs call it under their printing lock).

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tervane::cli {

class PhaseLines {
public:
    using Write = std::function<void(const std::string& line)>;

    explicit PhaseLines(Write write) : write_(std::move(write)) {}

    // The line of a record of `phase`; the line waiting for another phase goes out first.
    void record(const std::string& phase, std::string line);
    // The phase whose line waits; empty when none does.
    const std::string& waiting() const { return phase_; }
    // Writes the waiting line, if one waits.
    void flush();
    // Writes `line` in place of the waiting line, if one waits.
    void flushAs(std::string line);
    // The run's end: the waiting line, or `failedLine(phase)` in its place when its phase is
    // one of `failed`.
    void finish(const std::vector<std::string>& failed,
                const std::function<std::string(const std::string& phase)>& failedLine);

private:
    Write write_;
    std::string phase_;
    std::string line_;
};

// The figure a phase's line shows, the same in both programs: the last figure of the line's
// own phase (a record of the phase without one keeps the earlier), never one of an earlier
// phase, which would read as this phase's own (a refused upload at 100 % with the download's
// rate). The summary has every figure.
//
// And whether the phase measured to its end: only a phase that did sends a record at its end
// with a figure of its own. The record that closes a run with failed phases stands at 100 % as
// well, without a figure, whatever became of its phase: a figure kept from before does not say
// that the phase ended well (an upload that measured a while and then lost its connection).
class PhaseFigure {
public:
    // The figure to show for a record of `phase` that carries `figure`, or none; `atItsEnd`: the
    // record stands at the end of its phase.
    std::optional<double> take(const std::string& phase, std::optional<double> figure, bool atItsEnd = false);
    // Whether a record of the last record's phase stood at the phase's end with a figure of its own.
    bool completed() const { return completed_; }

private:
    std::string phase_;
    std::optional<double> figure_;
    bool completed_ = false;
};

}  // namespace tervane::cli
