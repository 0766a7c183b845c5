#pragma once

// What vyl-measure tells of a run's tasks at its end: every task with its
// outcome, from what the runner kept of it (TaskRunner::outcomes).

#include <cstddef>
#include <string>
#include <vector>

#include "tasks/TaskOutcome.h"

namespace tervane::vyl_measure {

class RunSummary {
public:
    // Takes what is needed of `outcomes` at once: the results they point to
    // live only for the call that hands them over.
    void take(const std::vector<measurement_library::TaskOutcome>& outcomes);

    bool taken() const { return taken_; }
    std::size_t tasks() const { return tasks_; }
    std::size_t finished() const { return finished_; }
    std::size_t withResult() const { return withResult_; }
    bool allFinished() const { return taken_ && finished_ == tasks_; }

    // "Tasks: 2 of 3 finished" and one indented line per task (QoS tests
    // other than command lines by type, their failures each on a line of
    // its own); empty before take().
    std::vector<std::string> lines() const;

private:
    bool taken_ = false;
    std::size_t tasks_ = 0;
    std::size_t finished_ = 0;
    std::size_t withResult_ = 0;
    std::vector<std::string> lines_;
};

}  // namespace tervane::vyl_measure
