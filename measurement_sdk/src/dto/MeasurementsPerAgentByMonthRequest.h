#pragma once

#include <boost/describe/class.hpp>

#include <optional>

#include "dto/BasicRequest.h"

namespace tervane::measurement_library {

// The payload of POST .../measurement-agents/{agentUuid}/measurement-count:
// the month asked for, each part only when the caller gave it.
class MeasurementsPerAgentByMonthRequest : public BasicRequest {
public:
    static constexpr const char* deserializeType =
        "tervane.varlo.shared.vorka.collector.api.v1.dto.agent.measurementdata.MeasurementsPerAgentByMonthRequest";

    MeasurementsPerAgentByMonthRequest();
    MeasurementsPerAgentByMonthRequest(const MeasurementsPerAgentByMonthRequest&) = default;
    MeasurementsPerAgentByMonthRequest(MeasurementsPerAgentByMonthRequest&&) = default;
    MeasurementsPerAgentByMonthRequest& operator=(const MeasurementsPerAgentByMonthRequest&) = default;
    MeasurementsPerAgentByMonthRequest& operator=(MeasurementsPerAgentByMonthRequest&&) = default;
    ~MeasurementsPerAgentByMonthRequest() override;

    std::optional<int> year;
    std::optional<int> month;
};

BOOST_DESCRIBE_STRUCT(MeasurementsPerAgentByMonthRequest, (BasicRequest), (year, month))

}  // namespace tervane::measurement_library
