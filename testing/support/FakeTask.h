#pragma once

// Test support: a task whose work and result the test chooses.

#include <functional>
#include <memory>
#include <string>

#include "tasks/BaseTask.h"

namespace tervane::testing {

class FakeTask : public measurement_library::BaseTask {
public:
    using Work = std::function<void(FakeTask&)>;

    explicit FakeTask(const std::string& name, Work work = {}, bool needsControlConnection = false)
        : BaseTask(name), work_(std::move(work)), needsControlConnection_(needsControlConnection) {}

    void doRunTask() override {
        entered = true;
        if (work_) work_(*this);
    }

    std::unique_ptr<measurement_library::TaskResult> getResult() override {
        auto result = std::make_unique<measurement_library::TaskResult>();
        fillBaseResult(result.get());
        return result;
    }

    bool hasControlServerConnection() const override { return needsControlConnection_; }

    bool entered = false;

private:
    Work work_;
    bool needsControlConnection_;
};

// Ends without throwing and hands over no result.
class ResultlessTask : public FakeTask {
public:
    explicit ResultlessTask(const std::string& name) : FakeTask(name) {}
    std::unique_ptr<measurement_library::TaskResult> getResult() override { return nullptr; }
};

}  // namespace tervane::testing
