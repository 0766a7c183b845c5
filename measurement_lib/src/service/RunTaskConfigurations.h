#pragma once

// The task configurations of one run.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tasks/TaskConfiguration.h"

namespace tervane::measurement_library {

// What the conversion of a control document gives one run: configurations the
// run owns (the speed and program configurations it makes, copies of the QoS
// objectives it takes), so that the document stays exactly as it was read and
// converting it again gives the same configurations. The factory, the runner
// and the tasks hold plain pointers into it: it must outlive the run.
// Movable, not copyable; one thread at a time.
class RunTaskConfigurations {
public:
    RunTaskConfigurations();
    ~RunTaskConfigurations();
    RunTaskConfigurations(RunTaskConfigurations&&) noexcept;
    RunTaskConfigurations& operator=(RunTaskConfigurations&&) noexcept;
    RunTaskConfigurations(const RunTaskConfigurations&) = delete;
    RunTaskConfigurations& operator=(const RunTaskConfigurations&) = delete;

    // Takes the configuration over and appends it to the list.
    TaskConfiguration& add(std::unique_ptr<TaskConfiguration> configuration);

    // Ascending by concurrency group; configurations of equal groups may
    // change their order.
    void sortByGroup();

    // In the order of the conversion.
    const std::vector<TaskConfiguration*>& list() const { return list_; }
    bool empty() const { return list_.empty(); }
    std::size_t size() const { return list_.size(); }

private:
    std::vector<std::unique_ptr<TaskConfiguration>> owned_;
    std::vector<TaskConfiguration*> list_;
};

// The numbers of a QoS objective that do not fit their ranges (a port of
// 112081, a time-out of "6142abc"), joined with "; "; empty when all fit. The
// conversion refuses an objective with any.
std::string objectiveNumberRefusals(const TaskConfiguration& objective);

}  // namespace tervane::measurement_library
