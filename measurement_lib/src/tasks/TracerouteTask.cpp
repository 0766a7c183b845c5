#include "tasks/TracerouteTask.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "helper/CommandLineHelper.h"

namespace tervane::measurement_library {

TracerouteTask::TracerouteTask(tervane::platform::PingProfile profile)
    : BaseTask("TRACEROUTE"),
      profile(std::move(profile)),
      hostPattern(this->profile.hostRegex),
      ttlExceededPattern(this->profile.isLastRegex) {}

TracerouteTask::~TracerouteTask() = default;

bool TracerouteTask::canHandleTestRequest(TaskConfiguration* configuration) {
    return dynamic_cast<TracerouteTaskConfiguration*>(configuration) != nullptr;
}

std::unique_ptr<TracerouteTask> TracerouteTask::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<TracerouteTask>();
    task->configure(configuration);
    return task;
}

bool TracerouteTask::hasControlServerConnection() const { return false; }

bool TracerouteTask::isAcceptableHost(const std::string& host) {
    if (!host.empty() && host.front() == '-') {
        return false;
    }
    for (const char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == ':' || c == '_' || c == '%';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

namespace {

// max_hops in the manner of std::stoi, its low 16 bits; 30 when it is not a
// number or does not fit an int.
uint16_t hopLimitOf(const std::string& text) {
    if (text.empty()) {
        return TracerouteTask::defaultMaxHops;
    }
    try {
        return static_cast<uint16_t>(std::stoi(text, nullptr, 10));
    } catch (const std::logic_error&) {
        return TracerouteTask::defaultMaxHops;
    }
}

}  // namespace

void TracerouteTask::doRunTask() {
    if (configuration == nullptr) {
        throw TaskException("No configuration provided");
    }
    const auto* traceroute = dynamic_cast<const TracerouteTaskConfiguration*>(configuration);
    if (traceroute == nullptr) {
        throw TaskException("Configuration is not a Traceroute Task configuration");
    }
    const std::string host = traceroute->host;
    if (!isAcceptableHost(host)) {
        throw TaskException("Host is not a host name or address: " + host);
    }
    const uint16_t maxHops = hopLimitOf(traceroute->max_hops);

    result = std::make_unique<TracerouteTaskResult>();
    result->traceroute_result_status = "OK";
    result->traceroute_objective_host = host;
    result->traceroute_objective_max_hops = maxHops;

    for (uint32_t ttl = 1; ttl <= maxHops; ++ttl) {
        auto element = getNextElement(host, static_cast<uint16_t>(ttl));
        if (!element) {
            continue;
        }
        const bool ttlExceeded = element->ttlExceeded;
        result->traceroute_result_details.push_back(std::move(*element));
        if (!ttlExceeded) {
            break;
        }
    }
    result->traceroute_result_hops = result->traceroute_result_details.size();
}

std::unique_ptr<TaskResult> TracerouteTask::getResult() {
    if (!result) {
        return nullptr;
    }
    auto copy = std::make_unique<TracerouteTaskResult>(*result);
    fillBaseResult(copy.get());
    return copy;
}

std::optional<PathElement> TracerouteTask::getNextElement(const std::string& host, uint16_t ttl) {
    const auto started = std::chrono::steady_clock::now();
    const auto output = getRouteIp(host, ttl);
    const auto ended = std::chrono::steady_clock::now();
    if (!output) {
        return std::nullopt;
    }
    auto element = parseFromOutput(*output);
    if (!element) {
        return std::nullopt;
    }
    element->time = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ended - started).count());
    return element;
}

std::optional<std::string> TracerouteTask::getRouteIp(const std::string& host, uint16_t ttl) {
    const std::string commandLine = profile.commandPreHopCount + std::to_string(ttl) + " " +
                                    profile.commandPostHopCount + " " + CommandLineHelper::quoteArgument(host) +
                                    " || :";
    return CommandLineHelper::simpleExecOptional(commandLine, false);
}

std::optional<PathElement> TracerouteTask::parseFromOutput(const std::string& output) const {
    const auto end = output.begin() + static_cast<std::ptrdiff_t>(std::min(output.size(), maxParsedOutputLength));
    std::smatch match;
    if (!std::regex_search(output.begin(), end, match, hostPattern)) {
        return std::nullopt;
    }
    PathElement element;
    element.host = match[1].str();
    element.ttlExceeded = std::regex_search(output.begin(), end, ttlExceededPattern);
    return element;
}

}  // namespace tervane::measurement_library
