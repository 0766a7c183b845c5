#pragma once

// The LMAP control document: the agent's schedule of work as the controller
// sends it, and (with the agent's capabilities and description filled in) the
// request for it.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dto/ApiRequestInfo.h"
#include "dto/ApiResponseInfo.h"
#include "dto/JsonMorpher.h"
#include "dto/LmapOptionDto.h"

namespace tervane::measurement_library {

enum class ExecutionMode { SEQUENTIAL = 0, PARALLEL = 1, PIPELINED = 2 };
enum class LmapStateDto { ENABLED = 0, DISABLED = 1, RUNNING = 2, SUPPRESSED = 3 };
enum class EventType { IMMEDIATE = 0, PERIODIC = 1 };

BOOST_DESCRIBE_ENUM(ExecutionMode, SEQUENTIAL, PARALLEL, PIPELINED)
BOOST_DESCRIBE_ENUM(LmapStateDto, ENABLED, DISABLED, RUNNING, SUPPRESSED)
BOOST_DESCRIBE_ENUM(EventType, IMMEDIATE, PERIODIC)

struct LmapCapabilityTaskDto {
    LmapCapabilityTaskDto();
    explicit LmapCapabilityTaskDto(std::string name, std::string version = "1.0.0",
                                   std::optional<std::string> selectedMeasurementPeerIdentifier = std::nullopt);

    std::string name;
    std::string version = "1.0.0";
    std::optional<std::string> selected_measurement_peer_identifier;
};

struct LmapCapabilityDto {
    std::string version = "1.0.0";
    std::vector<std::string> tag;
    std::vector<LmapCapabilityTaskDto> tasks;
};

struct LmapAgentDto {
    std::optional<std::string> agent_id;
    std::optional<std::string> group_id;
};

struct LmapTaskDto {
    std::string name;  // "SPEED", "QOS" or "PROGRAM_" followed by a name
    std::vector<LmapOptionDto> option;
    std::string program;
};

// A schedule keeps only whether it has a stop condition, not what it is.
class LmapStopDto {
public:
    LmapStopDto() = default;
    LmapStopDto(const LmapStopDto&) = default;
    LmapStopDto& operator=(const LmapStopDto&) = default;
    virtual ~LmapStopDto();
};

struct LmapActionDto {
    std::string name;
    std::string task;
    std::vector<LmapOptionDto> option;
    std::vector<std::string> destination;
    std::vector<std::string> tag;
    std::vector<std::string> suppressionTag;
    LmapStateDto state = LmapStateDto::ENABLED;
    uint64_t storage = 0;
    uint64_t invocations = 0;
    uint64_t suppressions = 0;
    uint64_t overlaps = 0;
    uint64_t failures = 0;
    std::string lastInvocation;
    std::string lastCompletion;
    int64_t lastStatus = 0;
    std::string lastMessage;
    int64_t lastFailedStatus = 0;
    std::string lastFailedMessage;
};

struct LmapScheduleDto {
    std::string name;
    std::string start;  // the name of the event that starts the schedule
    std::unique_ptr<LmapStopDto> stop;
    ExecutionMode executionMode = ExecutionMode::SEQUENTIAL;
    std::vector<std::string> tag;
    std::vector<std::string> suppressionTag;
    LmapStateDto state = LmapStateDto::ENABLED;
    uint64_t storage = 0;
    uint64_t invocations = 0;
    uint64_t suppressions = 0;
    uint64_t overlaps = 0;
    uint64_t failures = 0;
    std::string lastInvocation;
    std::vector<LmapActionDto> action;
};

// Base of the event kinds, told apart by "deserialize_type" when read.
class LmapEventTypeDto {
public:
    LmapEventTypeDto() = default;
    LmapEventTypeDto(const LmapEventTypeDto&) = default;
    LmapEventTypeDto& operator=(const LmapEventTypeDto&) = default;
    virtual ~LmapEventTypeDto();

    EventType type = EventType::IMMEDIATE;
};

class LmapPeriodicEventDto : public LmapEventTypeDto {
public:
    static constexpr const char* deserializeType = "event_periodic";
    ~LmapPeriodicEventDto() override;

    uint64_t interval = 0;
    std::string start;
    std::string end;
};

class LmapImmediateEventDto : public LmapEventTypeDto {
public:
    static constexpr const char* deserializeType = "event_immediate";
    ~LmapImmediateEventDto() override;
};

struct LmapEventDto {
    uint64_t random_spread = 0;
    std::string name;
    std::unique_ptr<LmapEventTypeDto> eventType;  // empty when absent or unreadable
};

// The control document as it was read. Turning it into the task
// configurations of a run leaves it unchanged: the run owns copies
// (RunTaskConfigurations), so one document can be converted any number of times.
struct LmapControlDto : public JsonMorpher {
    // Capability version "1.0.0", everything else empty, the control
    // document's key pairs in place.
    LmapControlDto();
    LmapControlDto(const LmapControlDto&) = delete;
    LmapControlDto& operator=(const LmapControlDto&) = delete;
    ~LmapControlDto() override;

    LmapCapabilityDto capabilities;
    LmapAgentDto agent;
    std::vector<LmapTaskDto> tasks;
    ApiRequestInfo additional_request_info;
    ApiResponseInfo additional_response_info;
    std::vector<LmapScheduleDto> schedules;
    std::vector<LmapEventDto> events;

};

// The JSON members, in the order of their keys.
BOOST_DESCRIBE_STRUCT(LmapCapabilityTaskDto, (), (name, version, selected_measurement_peer_identifier))
BOOST_DESCRIBE_STRUCT(LmapCapabilityDto, (), (version, tag, tasks))
BOOST_DESCRIBE_STRUCT(LmapAgentDto, (), (agent_id, group_id))
BOOST_DESCRIBE_STRUCT(LmapTaskDto, (), (name, option, program))
BOOST_DESCRIBE_STRUCT(LmapActionDto, (),
                      (name, task, option, destination, tag, suppressionTag, state, storage, invocations,
                       suppressions, overlaps, failures, lastInvocation, lastCompletion, lastStatus, lastMessage,
                       lastFailedStatus, lastFailedMessage))
BOOST_DESCRIBE_STRUCT(LmapScheduleDto, (),
                      (name, start, stop, executionMode, tag, suppressionTag, state, storage, invocations,
                       suppressions, overlaps, failures, lastInvocation, action))
BOOST_DESCRIBE_STRUCT(LmapEventTypeDto, (), (type))
BOOST_DESCRIBE_STRUCT(LmapPeriodicEventDto, (LmapEventTypeDto), (interval, start, end))
BOOST_DESCRIBE_STRUCT(LmapImmediateEventDto, (LmapEventTypeDto), ())
BOOST_DESCRIBE_STRUCT(LmapEventDto, (), (name, random_spread, eventType))
BOOST_DESCRIBE_STRUCT(LmapControlDto, (),
                      (capabilities, agent, tasks, events, additional_request_info, additional_response_info,
                       schedules))

}  // namespace tervane::measurement_library
