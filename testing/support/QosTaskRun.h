#pragma once

// Test support: one QoS task run to its end over a control connection of its own to a QoS
// peer of the test, and how long the run took.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "QosControlConnection.h"

namespace tervane::testing {

template <class Task>
struct QosTaskRun {
    // Kept open after the run, as the task runner keeps it for the tasks after this one.
    std::unique_ptr<measurement_library::QosControlConnection> connection;
    std::unique_ptr<Task> task;
    std::chrono::steady_clock::duration took{};
};

// Connects to the peer's control port with `tokenLine` (a failed connect fails the test, and
// the task then reports its own failure) and runs a task of `configuration` on the connection.
template <class Task, class Configuration>
QosTaskRun<Task> runQosTask(std::uint16_t controlPort, const std::string& tokenLine, Configuration& configuration) {
    QosTaskRun<Task> run;
    run.connection =
        std::make_unique<measurement_library::QosControlConnection>("127.0.0.1", controlPort, false, tokenLine);
    EXPECT_TRUE(run.connection->connect());
    run.task = Task::createInstance(&configuration);
    run.task->controlConnection = run.connection.get();
    const auto started = std::chrono::steady_clock::now();
    run.task->runTask();
    run.took = std::chrono::steady_clock::now() - started;
    return run;
}

}  // namespace tervane::testing
