#include "dto/LmapControlDto.h"

#include <utility>

namespace tervane::measurement_library {

LmapCapabilityTaskDto::LmapCapabilityTaskDto() = default;

LmapCapabilityTaskDto::LmapCapabilityTaskDto(std::string name, std::string version,
                                             std::optional<std::string> selectedMeasurementPeerIdentifier)
    : name(std::move(name)),
      version(std::move(version)),
      selected_measurement_peer_identifier(std::move(selectedMeasurementPeerIdentifier)) {}

LmapStopDto::~LmapStopDto() = default;

LmapEventTypeDto::~LmapEventTypeDto() = default;

LmapPeriodicEventDto::~LmapPeriodicEventDto() = default;

LmapImmediateEventDto::~LmapImmediateEventDto() = default;

LmapControlDto::LmapControlDto() {
    keyTranslations = {
        {"additional_request_info", "additional-request-info"},
        {"additional_response_info", "additional-response-info"},
        {"agent_id", "agent-id"},
        {"eventType", "event-type"},
        {"executionMode", "execution-mode"},
        {"group_id", "group-id"},
        {"isDefault", "default"},
        {"lastInvocation", "last-invocation"},
        {"measurement_parameters", "measurement-parameters"},
        {"random_spread", "random-spread"},
        {"suppressionTag", "suppression-tag"},
    };
}

LmapControlDto::~LmapControlDto() = default;

}  // namespace tervane::measurement_library
