// What vyl-measure counts of a run, from the outcomes the task runner keeps:
// its exit status is 0 only when every task finished, 3 when a report went out
// without some (a result there, but not every task finished).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RunSummary.h"
#include "RunnerConfiguration.h"
#include "TaskRunner.h"
#include "support/FakeTask.h"

namespace {

using namespace tervane::measurement_library;
using tervane::testing::FakeTask;
using tervane::testing::ResultlessTask;
using tervane::vyl_measure::RunSummary;

// A task that ended well but gave no result did not finish: it is not
// counted, its line says so, and the run is not one in which all finished.
TEST(RunSummary, ATaskThatGaveNoResultIsNotCountedFinished) {
    std::vector<std::unique_ptr<TaskConfiguration>> configurations;
    std::vector<std::unique_ptr<BaseTask>> tasks;
    const auto add = [&](std::unique_ptr<FakeTask> task, const std::string& uid) {
        auto configuration = std::make_unique<TaskConfiguration>(task->name());
        configuration->qos_test_uid = uid;
        task->configure(configuration.get());
        configurations.push_back(std::move(configuration));
        tasks.push_back(std::move(task));
    };
    add(std::make_unique<FakeTask>("MEASURED"), "1");
    add(std::make_unique<ResultlessTask>("CUSTOM"), "2");
    RunnerConfiguration configuration;
    TaskRunner runner;
    runner.configure(&configuration);
    runner.configure(std::move(tasks));
    const auto results = runner.run();
    ASSERT_EQ(results.size(), 1u);

    RunSummary summary;
    summary.take(runner.outcomes());
    EXPECT_EQ(summary.tasks(), 2u);
    EXPECT_EQ(summary.finished(), 1u);
    EXPECT_EQ(summary.withResult(), 1u);
    EXPECT_FALSE(summary.allFinished());
    EXPECT_EQ(summary.lines(), (std::vector<std::string>{"Tasks: 1 of 2 finished",
                                                         "  MEASURED 1            finished",
                                                         "  CUSTOM 2              failed: gave no result"}));
}

}  // namespace
