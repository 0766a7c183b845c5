#pragma once

// Results of the tasks that run an outside program or engine and keep what it
// produced. Member names are the JSON keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tasks/TaskResult.h"
#include "tasks/TransparentJsonResult.h"

namespace tervane::measurement_library {

// Written for every result of this class, whatever its task type.
class ProgramTaskResult : public TaskResult {
public:
    ~ProgramTaskResult() override;

    std::string task_name;
    std::string result;  // the task's own status text: "OK", "ERROR", "TIMEOUT", or empty when nothing ran
    std::string output;
};

class BaseMeasurementKitResult : public TaskResult {
public:
    ~BaseMeasurementKitResult() override;

    // miniooni's cleaned result document; null in JSON when absent or unparsable.
    std::unique_ptr<TransparentJsonResult> mkit_result;
    std::optional<std::string> mkit_status;
};

class CommandLineTaskResult : public TaskResult {
public:
    ~CommandLineTaskResult() override;

    std::string result_string;  // standard output, written as a string even when it is JSON
    std::string error_string;
    int32_t exit_code = 0;
};

// Two unrelated classes on purpose: a result of the one is never written as the other.
class OoklaSpeedtestEmbeddedTaskResult : public TaskResult {
public:
    ~OoklaSpeedtestEmbeddedTaskResult() override;

    std::unique_ptr<TransparentJsonResult> ookla_speedtest_embedded_result;
};

class OoklaSpeedtestCliTaskResult : public TaskResult {
public:
    ~OoklaSpeedtestCliTaskResult() override;

    std::unique_ptr<TransparentJsonResult> ookla_speedtest_cli_result;
};

// The older Java client's result. Its base members are never filled, so its
// JSON (the base keys only) is the same fixed text for every instance; the
// report uses that text as the placeholder that `raw_result` replaces.
class JavaTaskResult : public TaskResult {
public:
    ~JavaTaskResult() override;

    // Not part of the JSON.
    std::string raw_result;
};

}  // namespace tervane::measurement_library
