#pragma once

// Records what reaches the callback hub's intermediate-result and error
// handlers while it lives; both handlers are emptied when it goes.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/Log.h"
#include "support/TimeFactor.h"

namespace tervane::testing {

class HubRecorder {
public:
    HubRecorder() {
        vyl::Log::onIntermediateResult = [this](const vyl::IntermediateMeasurementCallback& record) {
            std::lock_guard lock(mutex);
            records.push_back(record);
            changed.notify_all();
        };
        vyl::Log::onErrorCallback = [this](std::shared_ptr<vyl::ErrorCallback> error) {
            std::lock_guard lock(mutex);
            errors.push_back(*error);
        };
    }
    ~HubRecorder() {
        vyl::Log::onIntermediateResult = nullptr;
        vyl::Log::onErrorCallback = nullptr;
    }
    HubRecorder(const HubRecorder&) = delete;
    HubRecorder& operator=(const HubRecorder&) = delete;

    std::vector<vyl::IntermediateMeasurementCallback> intermediate() {
        std::lock_guard lock(mutex);
        return records;
    }
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (const auto& record : intermediate()) out.push_back(record.currentPhase);
        return out;
    }
    std::vector<vyl::ErrorCallback> errorsSeen() {
        std::lock_guard lock(mutex);
        return errors;
    }
    std::vector<std::string> errorTexts() {
        std::vector<std::string> out;
        for (const auto& error : errorsSeen()) out.push_back(error.message);
        return out;
    }
    bool waitForRecords(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, tervane::testing::scaled(timeout), [&] { return records.size() >= count; });
    }
    bool waitForPhase(const std::string& phase, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, tervane::testing::scaled(timeout), [&] {
            for (const auto& record : records) {
                if (record.currentPhase == phase) return true;
            }
            return false;
        });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<vyl::IntermediateMeasurementCallback> records;
    std::vector<vyl::ErrorCallback> errors;
};

}  // namespace tervane::testing
