#pragma once

#include <stdexcept>
#include <string>

namespace tervane::measurement_library {

// A failure the task type detected itself; the task ends with status ERROR.
class TaskException : public std::runtime_error {
public:
    explicit TaskException(const std::string& message) : std::runtime_error(message) {}
};

// The measurement ran out of time; the task ends with status TIMEOUT.
// Deliberately not a TaskException: handlers tell the two apart by type.
class TaskTimeoutException : public std::runtime_error {
public:
    explicit TaskTimeoutException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tervane::measurement_library
