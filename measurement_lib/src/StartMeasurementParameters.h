#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "dto/GeoLocationDto.h"

namespace tervane::measurement_library {

// The user interface's start request. Field names are the JSON keys.
struct StartMeasurementParameters {
    std::string controllerUrl;
    std::string agentUuid;
    bool performRttMeasurement = true;
    bool performDownloadMeasurement = true;
    bool performUploadMeasurement = true;
    bool performQos = false;
    bool performSpeed = true;
    // QoS type name to switch; an absent type counts as off.
    std::map<std::string, bool> performQosType;
    std::optional<std::string> indoorOutdoorMode;
    std::optional<int32_t> latestNetworkId;
    std::optional<std::string> certifiedMeasurementUuid;
    bool anonymousModeEnabled = false;
    std::optional<std::string> overrideCollectorUrl;
    std::optional<GeoLocationDto> initialGeoLocation;
};

}  // namespace tervane::measurement_library
