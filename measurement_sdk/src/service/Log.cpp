#include "service/Log.h"

#include <algorithm>
#include <iostream>
#include <vector>

namespace tervane::vyl {

namespace detail {

namespace {

// Innermost call last; a handful of entries at most.
thread_local std::vector<const void*> callsOnThisThread;

}  // namespace

void ActiveCalls::enter(const void* slot) { callsOnThisThread.push_back(slot); }

void ActiveCalls::leave(const void* slot) {
    auto it = std::find(callsOnThisThread.rbegin(), callsOnThisThread.rend(), slot);
    if (it != callsOnThisThread.rend()) callsOnThisThread.erase(std::next(it).base());
}

std::size_t ActiveCalls::countOnThisThread(const void* slot) {
    return static_cast<std::size_t>(std::count(callsOnThisThread.begin(), callsOnThisThread.end(), slot));
}

}  // namespace detail

void SysOutLogger::log(const std::string& tag, std::string&& message) {
    std::cout << tag << ": " << message << '\n';
}

void SysOutLogger::error(const std::string& tag, std::string&& message) {
    std::cerr << tag << ": " << message << '\n';
}

void SysOutLogger::onIntermediateResult(const IntermediateMeasurementCallback&) {}

void SysOutLogger::onFullResult(std::shared_ptr<FullMeasurementCallback>) {}

void SysOutLogger::onErrorCallback(std::shared_ptr<ErrorCallback>) {
    std::cerr << "ErrorCallback" << ": " << "received error" << '\n';
}

void SysOutLogger::onQosUpdate(std::shared_ptr<QosProgressUpdate> update) {
    std::cout << "Qos progress update! " << (update ? update->progress : 0.0) << '\n';
}

SerializedCallback<void(const std::string&, std::string&&)> Log::log{&SysOutLogger::log};
SerializedCallback<void(const std::string&, std::string&&)> Log::error{&SysOutLogger::error};
SerializedCallback<void(const IntermediateMeasurementCallback&)> Log::onIntermediateResult{
    &SysOutLogger::onIntermediateResult};
SerializedCallback<void(std::shared_ptr<FullMeasurementCallback>)> Log::onFullResult{&SysOutLogger::onFullResult};
SerializedCallback<void(std::shared_ptr<ErrorCallback>)> Log::onErrorCallback{&SysOutLogger::onErrorCallback};
SerializedCallback<void(std::shared_ptr<QosProgressUpdate>)> Log::onQosUpdate{&SysOutLogger::onQosUpdate};

}  // namespace tervane::vyl
