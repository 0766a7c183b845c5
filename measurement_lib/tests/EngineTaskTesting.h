#pragma once

// Shared by the tests of the tasks that run outside programs: what doRunTask
// throws, the executor names of one test, and the golden result files.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "helper/BoostJsonHelper.h"
#include "helper/CommandLineHelper.h"
#include "json/TaskResultJson.h"
#include "support/FakeProgram.h"
#include "tasks/BaseTask.h"
#include "tasks/TaskException.h"

namespace tervane::measurement_library::engine_testing {

// What doRunTask throws: its type and text, or nothing.
struct Failure {
    enum Kind { None, Task, Timeout, Other } kind = None;
    std::string message;
};

inline Failure failureOf(BaseTask& task) {
    try {
        task.doRunTask();
    } catch (const TaskException& e) {
        return {Failure::Task, e.what()};
    } catch (const TaskTimeoutException& e) {
        return {Failure::Timeout, e.what()};
    } catch (const std::exception& e) {
        return {Failure::Other, e.what()};
    }
    return {};
}

// The executor names of the runner configuration, for one test.
class ScopedExecutors {
public:
    explicit ScopedExecutors(std::map<std::string, std::string> names) {
        CommandLineHelper::initializeExecutorNames(names);
    }
    ~ScopedExecutors() {
        std::map<std::string, std::string> none;
        CommandLineHelper::initializeExecutorNames(none);
    }
    ScopedExecutors(const ScopedExecutors&) = delete;
    ScopedExecutors& operator=(const ScopedExecutors&) = delete;
};

inline std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(VYL_FIXTURE_DIR) / name; }

// The result as the report writes it, compact, with the clock readings of the
// run set to 0 so that it can stand beside a golden file.
inline std::string reportedJson(TaskResult& result) {
    result.start_time_ns = 0;
    result.duration_ns = 0;
    return BoostJsonHelper::serialize(boost::json::value_from(static_cast<const TaskResult*>(&result)));
}

// The golden file's JSON, compact, members in the file's order.
inline std::string golden(const std::string& name) {
    return BoostJsonHelper::serialize(boost::json::parse(testing::readWholeFile(fixture("results/" + name))));
}

}  // namespace tervane::measurement_library::engine_testing
