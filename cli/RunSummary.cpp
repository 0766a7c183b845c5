#include "RunSummary.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>

#include "tasks/EngineTaskResults.h"
#include "tasks/VylTaskResult.h"

namespace tervane::vyl_measure {

namespace {

using measurement_library::CommandLineTaskResult;
using measurement_library::ProgramTaskResult;
using measurement_library::TaskOutcome;
using measurement_library::VylTaskResult;

// The QoS tests that are told by type, with counts: many of one type are usual.
bool countedByType(const std::string& name) {
    static const char* const types[] = {"TCP", "UDP", "VOIP", "SIP", "DNS", "NON_TRANSPARENT_PROXY", "TRACEROUTE",
                                        "HTTP_PROXY"};
    for (const char* type : types) {
        if (name == type) return true;
    }
    return false;
}

std::string label(const TaskOutcome& outcome) {
    if (outcome.taskName == "NATIVE_VYL") return "SPEED";
    if (const auto* program = dynamic_cast<const ProgramTaskResult*>(outcome.result);
        program != nullptr && !program->task_name.empty()) {
        return program->task_name;
    }
    return outcome.qosTestUid.empty() ? outcome.taskName : outcome.taskName + " " + outcome.qosTestUid;
}

// A program task tells its verdict in its result ("OK", "ERROR", "TIMEOUT"),
// not in its status: what it says counts.
std::optional<std::string> programVerdict(const TaskOutcome& outcome) {
    const auto* program = dynamic_cast<const ProgramTaskResult*>(outcome.result);
    if (program == nullptr || program->result == "OK") return std::nullopt;
    return program->result.empty() ? std::string("nothing ran") : "its result is " + program->result;
}

// A task that kept a result but names in it what it lost (the speed test's
// phases without figures) did not finish whole.
const std::optional<std::string>& lostPart(const TaskOutcome& outcome) {
    static const std::optional<std::string> none;
    return outcome.result != nullptr ? outcome.result->error_message : none;
}

bool measured(const TaskOutcome& outcome) {
    return outcome.finished() && !programVerdict(outcome) && !lostPart(outcome);
}

std::optional<double> number(const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Bits per second of a downlink or uplink result: its own figure, else its bytes over its time.
std::optional<double> rateOf(const std::vector<measurement_library::ThroughputInfo>& infos) {
    if (infos.empty()) return std::nullopt;
    const auto& info = infos.front();
    if (const auto bps = number(info.bps); bps && *bps > 0) return bps;
    const auto bytes = number(info.bytes);
    const auto nanoseconds = number(info.durationNs);
    if (bytes && nanoseconds && *nanoseconds > 0) return *bytes * 8 / (*nanoseconds / 1e9);
    return std::nullopt;
}

std::string speedFigures(const VylTaskResult& result) {
    std::string text;
    const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (const auto down = rateOf(result.downloadInfos)) add("download " + fixed(*down / 1e6, 1) + " Mbit/s");
    if (const auto up = rateOf(result.uploadInfos)) add("upload " + fixed(*up / 1e6, 1) + " Mbit/s");
    if (result.rttTcpInfo) {
        std::optional<double> median;
        if (result.rttTcpInfo->rttMedNs) median = static_cast<double>(*result.rttTcpInfo->rttMedNs);
        if (!median) median = number(result.rttTcpInfo->medianNs);
        if (median) add("RTT " + fixed(*median / 1e6, 3) + " ms (TCP, median)");
    }
    return text.empty() ? "no figures" : text;
}

// What a finished task measured, in a few words.
std::string figures(const TaskOutcome& outcome) {
    if (const auto* speed = dynamic_cast<const VylTaskResult*>(outcome.result)) return speedFigures(*speed);
    if (const auto* command = dynamic_cast<const CommandLineTaskResult*>(outcome.result)) {
        return "exit code " + std::to_string(command->exit_code);
    }
    return "";
}

std::string outcomeText(const TaskOutcome& outcome) {
    if (outcome.finished()) {
        if (const auto verdict = programVerdict(outcome)) return "failed: " + *verdict;
        if (const auto& lost = lostPart(outcome)) {
            const std::string measured = figures(outcome);
            return "failed: " + *lost + (measured.empty() ? "" : "; measured: " + measured);
        }
        const std::string measured = figures(outcome);
        return measured.empty() ? "finished" : "finished: " + measured;
    }
    const bool timedOut = outcome.status == measurement_library::TASK_STATUS_TIMEOUT;
    std::string text = outcome.started && !timedOut ? "failed: " + outcome.failure : outcome.failure;
    // A command killed at its deadline keeps that in its result.
    if (const auto* command = dynamic_cast<const CommandLineTaskResult*>(outcome.result)) {
        text += " (its result keeps exit code " + std::to_string(command->exit_code) + ")";
    }
    return text;
}

}  // namespace

void RunSummary::take(const std::vector<TaskOutcome>& outcomes) {
    taken_ = true;
    tasks_ = outcomes.size();
    finished_ = 0;
    withResult_ = 0;
    lines_.clear();
    struct Row {
        std::string label;
        std::string text;
        bool nested = false;
    };
    // A type's counts stand where its first test stands, its failures below them.
    struct Type {
        std::size_t passed = 0;
        std::size_t total = 0;
        std::vector<Row> failures;
    };
    std::map<std::string, Type> types;
    std::vector<std::pair<bool, Row>> order;  // (a type's place, its name) or (a task, its row)
    for (const auto& outcome : outcomes) {
        if (measured(outcome)) ++finished_;
        if (outcome.result != nullptr) ++withResult_;
        if (countedByType(outcome.taskName)) {
            auto [entry, fresh] = types.try_emplace(outcome.taskName);
            if (fresh) order.emplace_back(true, Row{outcome.taskName, ""});
            Type& type = entry->second;
            ++type.total;
            if (measured(outcome)) {
                ++type.passed;
            } else {
                type.failures.push_back({label(outcome), outcomeText(outcome), true});
            }
            continue;
        }
        order.emplace_back(false, Row{label(outcome), outcomeText(outcome)});
    }
    std::vector<Row> rows;
    for (const auto& [isType, row] : order) {
        if (!isType) {
            rows.push_back(row);
            continue;
        }
        const Type& type = types.at(row.label);
        rows.push_back({row.label, std::to_string(type.passed) + " of " + std::to_string(type.total) + " passed"});
        rows.insert(rows.end(), type.failures.begin(), type.failures.end());
    }
    // One column for the outcomes, after the longest label.
    std::size_t width = 20;
    for (const auto& row : rows) width = std::max(width, row.label.size() + (row.nested ? 2 : 0));
    for (const auto& row : rows) {
        const std::string name = (row.nested ? "    " : "  ") + row.label;
        lines_.push_back(name + std::string(width + 4 - name.size(), ' ') + row.text);
    }
}

std::vector<std::string> RunSummary::lines() const {
    if (!taken_) return {};
    std::vector<std::string> out;
    out.push_back("Tasks: " + std::to_string(finished_) + " of " + std::to_string(tasks_) + " finished");
    out.insert(out.end(), lines_.begin(), lines_.end());
    return out;
}

}  // namespace tervane::vyl_measure
