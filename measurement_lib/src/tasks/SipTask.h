#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TcpConnection.h"
#include "tasks/BaseTask.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/QosTaskResults.h"

namespace tervane::measurement_library {

// The protocol word of every first line.
inline const std::string SIP_PROTOCOL_LINE = "SIP/2.0";

// Bounds the first line of an answer that parseResponseMessage() looks at
// (without its "\n"): the answers of the QoS server's SIP peer are a few dozen
// bytes, and a longer line is no answer of it.
inline constexpr std::size_t SIP_MAX_LINE_LENGTH = 1024;

enum class SipRequestType { INVITE = 0, ACK = 1, BYE = 2 };

enum class SipResponseType { TRYING = 0, RINGING = 1, OK = 2, UNKNOWN = 3 };

// A message of the line-based SIP dialect of the QoS server: a first line,
// one "name: value" line per header, a Content-Length line and an empty line,
// each line ended by "\n" alone. Held by value; never deleted through this
// base (its destructor is protected).
class SipMessage {
public:
    // Ordered by the byte values of the names, which fixes the header order on the wire.
    std::map<std::string, std::string> headers;
    std::vector<char> body;

    virtual std::string getType() const = 0;
    virtual std::string getCode() const = 0;
    virtual std::string getFirstLine() = 0;

    // The message in its wire form.
    std::string getDataAsString();

    // The value of the "TO" header; a message without one gets an empty one.
    std::string getTo();

protected:
    SipMessage() = default;
    SipMessage(const SipMessage&) = default;
    SipMessage& operator=(const SipMessage&) = default;
    ~SipMessage() = default;
};

class SipRequestMessage : public SipMessage {
public:
    explicit SipRequestMessage(SipRequestType type) : type(type) {}

    SipRequestType type;

    // "INVITE", "ACK", "BYE"; "UNKNOWN" for any other value.
    std::string getType() const override;
    // A request has no status code: " ".
    std::string getCode() const override;
    // "<type> <to> SIP/2.0"
    std::string getFirstLine() override;
};

class SipResponseMessage : public SipMessage {
public:
    // The response the word names ("TRYING", "RINGING", "OK", compared
    // exactly); UNKNOWN for any other word.
    explicit SipResponseMessage(const std::string& word);

    SipResponseType type;

    // "TRYING", "RINGING", "OK"; "UNKNOWN" for UNKNOWN and any other value.
    std::string getType() const override;
    // "100", "180", "200"; "0" for UNKNOWN and any other value.
    std::string getCode() const override;
    // "SIP/2.0 <code> <type>"
    std::string getFirstLine() override;
};

// Builds the two requests of a call and reads the answers. No state.
class SipTaskHelper {
public:
    // An INVITE with "FROM" `from`, "TO" `to` and "VIA" `via`, or `from` when
    // `via` is empty.
    static SipRequestMessage generateInviteMessage(std::string from, std::string to, std::string via);
    // The BYE of the same call.
    static SipRequestMessage generateByeMessage(std::string from, std::string to, std::string via);

    // The response named by the third blank-separated word of the first line
    // of `text`; nothing for an empty text, a first line of fewer than three
    // words, or one longer than SIP_MAX_LINE_LENGTH. Nothing after the first
    // line is read.
    static std::optional<SipResponseMessage> parseResponseMessage(std::string text);

    // Appends to `pieces` the parts of `text` between the occurrences of
    // `delimiter`, and the rest after the last one even when it is empty.
    // `pieces` is not cleared. An empty `delimiter` appends `text` whole.
    static void split(std::string text, std::vector<std::string>& pieces, std::string delimiter);
};

// ---------------------------------------------------------------------------

// The SIP test ("SIP"): for "count" iterations asks the QoS control server
// ("SIPTEST <port>", tagged with the qos_test_uid) to open its SIP peer, then
// plays one call over TCP: INVITE, expects TRYING and RINGING (the call is set
// up), waits "call_duration", BYE, expects OK (the call is completed). The
// result gives both counts as shares of "count". An iteration that ends in
// ERROR or TIMEOUT ends the test.
//
// Liveness: each iteration, with everything it waits for (the control
// server's answer, connecting, each read of an answer, the call's pause),
// ends within "timeout" from its start, except for the system's name look-up
// of "server_addr"; a failure that comes from running out of that time counts
// as TIMEOUT. doRunTask therefore blocks its pool thread at most
// count × "timeout" plus a moment per iteration.
//
// Threads: doRunTask and getResult on one pool thread; each iteration on a
// thread of its own, never two at once; the control server's answer on a
// thread of the control connection, meeting the iteration through a shared
// wait state. The status is shared between doRunTask and the running
// iteration (atomic) and written to the task's status when doRunTask ends.
class SipTask : public BaseTask {
public:
    SipTask();
    ~SipTask() override;

    // True for a non-null SipTaskConfiguration.
    static bool canHandleTestRequest(TaskConfiguration* configuration);
    // A task named "SIP", not run yet, both counts 0, no SIP connection.
    static std::unique_ptr<SipTask> createInstance(TaskConfiguration* configuration);

    // TaskException: no configuration, not a SIP configuration, no
    // "server_addr", "port" or "count"; std::invalid_argument or
    // std::out_of_range for a "count" or "timeout" that is not a number (a
    // "count" with a minus sign is none).
    void doRunTask() override;
    // One iteration (one call); sets ERROR or TIMEOUT when it fails, never OK.
    void runSingleTest(SipTaskConfiguration* configuration);
    std::unique_ptr<TaskResult> getResult() override;
    bool hasControlServerConnection() const override;
    Poco::Logger& getLogger() const;

    uint64_t ringingCount = 0;
    uint64_t okCount = 0;
    // The latest iteration's connection, kept until the task is destroyed.
    std::unique_ptr<TcpConnection> sipConnection;

private:
    // The status of the running test: ERROR and TIMEOUT as they happen.
    void setStatus(int32_t value);
    // ERROR, or TIMEOUT once the iteration's time is up (a read that failed
    // at the deadline failed because time ran out).
    void fail();
    // Sleeps `duration`, or until the iteration's time is up; true when it slept the whole duration.
    bool pause(std::chrono::nanoseconds duration);

    std::atomic<int32_t> testStatus{TASK_STATUS_NOT_RUN};
    // Set by doRunTask before each iteration starts, read by that iteration.
    std::chrono::steady_clock::time_point iterationDeadline{};
    bool deadlineSet = false;
    // Wakes a pausing iteration when doRunTask has given up on it.
    std::mutex pauseMutex;
    std::condition_variable pauseCondition;
    bool abandoned = false;
};

}  // namespace tervane::measurement_library
