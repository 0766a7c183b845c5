#pragma once

// The speed test's progress where the output is no terminal, the same in both programs: one
// line per phase, the line of its last record, written once a record of another phase comes
// or the run ends. A line that must go out before one of the program's own (flush) leaves
// its phase open: a later record of that phase makes a line again.
//
// Threads: one caller at a time (the programs call it under their printing lock).

#include <functional>
#include <string>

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

private:
    Write write_;
    std::string phase_;
    std::string line_;
};
