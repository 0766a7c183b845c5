#include "tasks/SipTask.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <stdexcept>
#include <utility>

#include "QosControlConnection.h"
#include "tasks/QosCommandWait.h"

namespace tervane::measurement_library {

namespace {

SipRequestMessage requestMessage(SipRequestType type, std::string from, std::string to, std::string via) {
    SipRequestMessage message(type);
    message.headers["FROM"] = from;
    message.headers["TO"] = std::move(to);
    message.headers["VIA"] = via.empty() ? std::move(from) : std::move(via);
    return message;
}

}  // namespace

// ---------------------------------------------------------------- messages

std::string SipMessage::getDataAsString() {
    std::string data = getFirstLine() + "\n";
    for (const auto& [name, value] : headers) {
        data += name + ": " + value + "\n";
    }
    if (body.empty()) {
        data += "Content-Length: 0\n\n";
    } else {
        data += "Content-Length:" + std::to_string(body.size()) + "\n\n";
        data.append(body.begin(), body.end());
    }
    return data;
}

std::string SipMessage::getTo() { return headers["TO"]; }

std::string SipRequestMessage::getType() const {
    switch (type) {
        case SipRequestType::INVITE:
            return "INVITE";
        case SipRequestType::ACK:
            return "ACK";
        case SipRequestType::BYE:
            return "BYE";
    }
    return "UNKNOWN";
}

std::string SipRequestMessage::getCode() const { return " "; }

std::string SipRequestMessage::getFirstLine() { return getType() + " " + getTo() + " " + SIP_PROTOCOL_LINE; }

SipResponseMessage::SipResponseMessage(const std::string& word) {
    if (word == "TRYING") {
        type = SipResponseType::TRYING;
    } else if (word == "RINGING") {
        type = SipResponseType::RINGING;
    } else if (word == "OK") {
        type = SipResponseType::OK;
    } else {
        type = SipResponseType::UNKNOWN;
    }
}

std::string SipResponseMessage::getType() const {
    switch (type) {
        case SipResponseType::TRYING:
            return "TRYING";
        case SipResponseType::RINGING:
            return "RINGING";
        case SipResponseType::OK:
            return "OK";
        case SipResponseType::UNKNOWN:
            break;
    }
    return "UNKNOWN";
}

std::string SipResponseMessage::getCode() const {
    switch (type) {
        case SipResponseType::TRYING:
            return "100";
        case SipResponseType::RINGING:
            return "180";
        case SipResponseType::OK:
            return "200";
        case SipResponseType::UNKNOWN:
            break;
    }
    return "0";
}

std::string SipResponseMessage::getFirstLine() { return SIP_PROTOCOL_LINE + " " + getCode() + " " + getType(); }

// ---------------------------------------------------------------- helper

SipRequestMessage SipTaskHelper::generateInviteMessage(std::string from, std::string to, std::string via) {
    return requestMessage(SipRequestType::INVITE, std::move(from), std::move(to), std::move(via));
}

SipRequestMessage SipTaskHelper::generateByeMessage(std::string from, std::string to, std::string via) {
    return requestMessage(SipRequestType::BYE, std::move(from), std::move(to), std::move(via));
}

std::optional<SipResponseMessage> SipTaskHelper::parseResponseMessage(std::string text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // Only the first line counts, so the search for its end stops one byte
    // past the longest line taken; the rest of the block is never touched.
    const std::size_t searched = std::min(text.size(), SIP_MAX_LINE_LENGTH + 1);
    const void* lineEnd = std::memchr(text.data(), '\n', searched);
    const std::size_t lineLength =
        lineEnd != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lineEnd) - text.data()) : searched;
    if (lineLength > SIP_MAX_LINE_LENGTH) {
        return std::nullopt;
    }
    std::vector<std::string> words;
    split(text.substr(0, lineLength), words, " ");
    if (words.size() < 3) {
        return std::nullopt;
    }
    return SipResponseMessage(words[2]);
}

void SipTaskHelper::split(std::string text, std::vector<std::string>& pieces, std::string delimiter) {
    if (delimiter.empty()) {
        pieces.push_back(std::move(text));
        return;
    }
    // One pass from the front; the text itself is never shifted.
    std::size_t begin = 0;
    for (std::size_t found = text.find(delimiter); found != std::string::npos;
         found = text.find(delimiter, begin)) {
        pieces.push_back(text.substr(begin, found - begin));
        begin = found + delimiter.size();
    }
    pieces.push_back(text.substr(begin));
}

// ---------------------------------------------------------------- task

namespace {

Poco::Logger& sipLogger() {
    static Poco::Logger& logger = Poco::Logger::get("SipTask");
    return logger;
}

// Far beyond any test; keeps a deadline from overflowing the clock.
constexpr int64_t longestWaitNs = int64_t{365} * 24 * 3600 * 1000000000;

std::chrono::steady_clock::time_point deadlineAfter(int64_t timeoutNs) {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::clamp<int64_t>(timeoutNs, 0, longestWaitNs));
}

// "count" in the manner of std::stoul, but a minus sign is no unsigned number:
// std::stoul would turn "-1" into the largest count there is.
unsigned long countOf(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\v\f\r");
    if (first != std::string::npos && text[first] == '-') {
        throw std::invalid_argument("count is negative: " + text);
    }
    return std::stoul(text, nullptr, 10);
}

// A TCP port number, or nothing for a text that is none.
std::optional<int> portOf(const std::string& text) {
    try {
        const int port = std::stoi(text, nullptr, 10);
        if (port >= 0 && port <= std::numeric_limits<uint16_t>::max()) {
            return port;
        }
    } catch (const std::logic_error&) {
    }
    return std::nullopt;
}

}  // namespace

SipTask::SipTask() : BaseTask("SIP") {}

SipTask::~SipTask() = default;

Poco::Logger& SipTask::getLogger() const { return sipLogger(); }

bool SipTask::canHandleTestRequest(TaskConfiguration* configuration) {
    return dynamic_cast<SipTaskConfiguration*>(configuration) != nullptr;
}

std::unique_ptr<SipTask> SipTask::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<SipTask>();
    task->configure(configuration);
    return task;
}

bool SipTask::hasControlServerConnection() const { return true; }

void SipTask::setStatus(int32_t value) { testStatus.store(value); }

void SipTask::fail() {
    const bool timeIsUp = deadlineSet && std::chrono::steady_clock::now() >= iterationDeadline;
    setStatus(timeIsUp ? TASK_STATUS_TIMEOUT : TASK_STATUS_ERROR);
}

bool SipTask::pause(std::chrono::nanoseconds duration) {
    const auto wanted = std::chrono::steady_clock::now() + std::clamp(duration, std::chrono::nanoseconds::zero(),
                                                                      std::chrono::nanoseconds(longestWaitNs));
    const auto until = deadlineSet ? std::min(wanted, iterationDeadline) : wanted;
    std::unique_lock lock(pauseMutex);
    pauseCondition.wait_until(lock, until, [this] { return abandoned; });
    return !abandoned && std::chrono::steady_clock::now() >= wanted;
}

void SipTask::doRunTask() {
    if (configuration == nullptr) {
        throw TaskException("No configuration provided");
    }
    auto* sip = dynamic_cast<SipTaskConfiguration*>(configuration);
    if (sip == nullptr) {
        throw TaskException("Configuration is not a SIP Task configuration");
    }
    if (sip->server_addr.empty() || sip->port.empty() || sip->count.empty()) {
        throw TaskException("No server_addr, port or count provided");
    }
    auto& logger = getLogger();
    const std::string uid = sip->qos_test_uid;
    const unsigned long count = countOf(sip->count);

    for (unsigned long i = 0; i < count; ++i) {
        poco_information_f2(logger, "[%s] SIP test iteration: %lu", uid, i);
        const int32_t current = testStatus.load();
        if (current == TASK_STATUS_ERROR || current == TASK_STATUS_TIMEOUT) {
            poco_information_f1(logger, "[%s] previous test iteration was error or timeout, aborting whole task", uid);
            break;
        }
        poco_information_f3(logger, "[%s] running next iteration %lu, will timeout in %s", uid, i, sip->timeout);
        const int64_t timeoutNs = std::stoll(sip->timeout, nullptr, 10);
        iterationDeadline = deadlineAfter(timeoutNs);
        deadlineSet = true;
        {
            std::lock_guard lock(pauseMutex);
            abandoned = false;
        }
        auto call = std::async(std::launch::async, [this, sip] { runSingleTest(sip); });
        if (call.wait_until(iterationDeadline) == std::future_status::timeout) {
            poco_information_f2(logger, "[%s] test iteration %lu did timeout, aborting whole task", uid, i);
            setStatus(TASK_STATUS_TIMEOUT);
            {
                std::lock_guard lock(pauseMutex);
                abandoned = true;
            }
            pauseCondition.notify_all();
            // Every step of the iteration ends at its deadline; what it
            // records after it did not end in time changes nothing.
            call.wait();
            setStatus(TASK_STATUS_TIMEOUT);
            break;
        }
        call.get();
    }
    poco_information_f2(logger, "Ending %s with qos uid %s", std::string("SIP"), uid);
    const int32_t outcome = testStatus.load();
    if (outcome != TASK_STATUS_NOT_RUN) {
        status = outcome;
    }
}

void SipTask::runSingleTest(SipTaskConfiguration* sip) {
    auto& logger = getLogger();
    const std::string uid = sip->qos_test_uid;
    if (!deadlineSet) {
        // Run on its own, the iteration gives itself the test's time-out.
        iterationDeadline = deadlineAfter(std::stoll(sip->timeout, nullptr, 10));
        deadlineSet = true;
    }
    try {
        QosCommandHold hold;
        controlConnection->sendCommand("SIPTEST " + sip->port, uid, [wait = hold.wait, uid](std::string text, std::string id) {
            wait->answerWith(text, [&] {
                poco_debug_f3(sipLogger(), "[%s] Response from qos service: %s (id: %s)", uid, text, id);
            });
        }, hold.lostHandler());

        const int64_t timeoutNs = std::stoll(sip->timeout, nullptr, 10);
        if (timeoutNs < 1) {
            setStatus(TASK_STATUS_TIMEOUT);
            return;
        }
        const auto end = deadlineAfter(timeoutNs);
        const bool answered = hold.waitForAnswer(timeoutNs);
        if (!answered || std::chrono::steady_clock::now() >= end) {
            setStatus(TASK_STATUS_TIMEOUT);
            return;
        }
        if (!hold.wait->accepted) {
            setStatus(TASK_STATUS_ERROR);
            return;
        }
        hold.lock.unlock();

        const auto port = portOf(sip->port);
        if (!port) {
            poco_debug_f2(logger, "[%s] SIP port is not a port number: %s", uid, sip->port);
            setStatus(TASK_STATUS_ERROR);
            return;
        }
        sipConnection = std::make_unique<TcpConnection>(sip->server_addr, *port, false, "sip_" + uid);
        sipConnection->setDeadline(iterationDeadline);
        try {
            sipConnection->connect();
        } catch (const std::exception& e) {
            poco_debug_f1(logger, "[%s] SIP tcp connect failed -> error and stop task", uid);
            poco_debug_f2(logger, "[%s] SIP tcp connect: %s", uid, std::string(e.what()));
            fail();
            return;
        }

        sipConnection->sendMessageWithoutEndl(SipTaskHelper::generateInviteMessage(sip->from, sip->to, sip->via).getDataAsString());
        auto response = SipTaskHelper::parseResponseMessage(sipConnection->readMultiLine());
        if (!response) {
            fail();
            poco_debug_f1(logger, "[%s] SIP notify_one: err1", uid);
            return;
        }
        poco_debug_f2(logger, "[%s] Sip test response #1: %s", uid, response->getType());
        if (response->type != SipResponseType::TRYING) {
            setStatus(TASK_STATUS_ERROR);
            poco_debug_f1(logger, "[%s] SIP notify_one: err2", uid);
            return;
        }

        response = SipTaskHelper::parseResponseMessage(sipConnection->readMultiLine());
        if (!response) {
            fail();
            poco_debug_f1(logger, "[%s] SIP notify_one: err3", uid);
            return;
        }
        poco_debug_f2(logger, "[%s] Sip test response #2: %s", uid, response->getType());
        if (response->type != SipResponseType::RINGING) {
            setStatus(TASK_STATUS_ERROR);
            poco_debug_f1(logger, "[%s] SIP notify_one: err4", uid);
            return;
        }

        ++ringingCount;
        poco_debug_f2(logger, "[%s] Sip test sleeping for %s", uid, sip->call_duration);
        int64_t callDurationNs = 0;
        try {
            callDurationNs = std::stoll(sip->call_duration, nullptr, 10);
        } catch (const std::logic_error&) {
            poco_debug_f2(logger, "[%s] SIP call duration is not a number: %s", uid, sip->call_duration);
            setStatus(TASK_STATUS_ERROR);
            return;
        }
        if (!pause(std::chrono::nanoseconds(callDurationNs))) {
            // The call would outlast the iteration's time.
            setStatus(TASK_STATUS_TIMEOUT);
            return;
        }

        sipConnection->sendMessageWithoutEndl(SipTaskHelper::generateByeMessage(sip->from, sip->to, sip->via).getDataAsString());
        response = SipTaskHelper::parseResponseMessage(sipConnection->readMultiLine());
        if (!response) {
            fail();
            poco_debug_f1(logger, "[%s] SIP notify_one: err5", uid);
            return;
        }
        poco_debug_f2(logger, "[%s] Sip test response #3: %s", uid, response->getType());
        if (response->type == SipResponseType::OK) {
            ++okCount;
        }
        poco_debug_f1(logger, "[%s] Sip test single run finished", uid);
    } catch (const std::exception& e) {
        // Nothing of an iteration may end the task unreported.
        poco_error_f2(logger, "[%s] SIP test iteration failed: %s", uid, std::string(e.what()));
        fail();
    }
}

std::unique_ptr<TaskResult> SipTask::getResult() {
    auto result = std::make_unique<SipTaskResult>();
    fillBaseResult(result.get());
    if (const auto* sip = dynamic_cast<const SipTaskConfiguration*>(configuration)) {
        result->sip_objective_port = sip->port;
        result->sip_objective_count = sip->count;
        result->sip_objective_from = sip->from;
        result->sip_objective_to = sip->to;
        result->sip_objective_call_duration = sip->call_duration;
        result->sip_objective_via = sip->via;
        const auto n = static_cast<uint32_t>(countOf(sip->count));
        if (n != 0) {
            result->sip_result_ccsr = static_cast<float>(okCount) / static_cast<float>(n);
            result->sip_result_cssr = static_cast<float>(ringingCount) / static_cast<float>(n);
        }
    }
    result->sip_result_dcr = 1.0f - result->sip_result_ccsr;
    result->sip_result = result->status;
    return result;
}

}  // namespace tervane::measurement_library
