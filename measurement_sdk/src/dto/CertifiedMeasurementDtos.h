#pragma once

#include <boost/describe/class.hpp>

#include <optional>
#include <string>

#include "dto/BasicRequest.h"

namespace tervane::measurement_library {

// The form that opens a certified measurement, as the user interface filled
// it in. Members left empty are not written.
class CertifiedMeasurementFormSubmitDto : public BasicRequest {
public:
    static constexpr const char* deserializeType =
        "tervane.varlo.shared.vorka.collector.api.v1.dto.certified.CertifiedMeasurementFormSubmitDto";

    CertifiedMeasurementFormSubmitDto();
    CertifiedMeasurementFormSubmitDto(const CertifiedMeasurementFormSubmitDto&) = default;
    CertifiedMeasurementFormSubmitDto(CertifiedMeasurementFormSubmitDto&&) = default;
    CertifiedMeasurementFormSubmitDto& operator=(const CertifiedMeasurementFormSubmitDto&) = default;
    CertifiedMeasurementFormSubmitDto& operator=(CertifiedMeasurementFormSubmitDto&&) = default;
    ~CertifiedMeasurementFormSubmitDto() override;

    std::optional<std::string> agent_uuid;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> contact_telephone_number;
    std::optional<std::string> address;
    std::optional<std::string> city;
    std::optional<std::string> provider_id;
    std::optional<std::string> internet_access_type;
    std::optional<double> contract_dl_mbps;  // contracted rates, Mbit/s
    std::optional<double> contract_ul_mbps;
    std::optional<std::string> comment;
};

BOOST_DESCRIBE_STRUCT(CertifiedMeasurementFormSubmitDto, (BasicRequest),
                      (agent_uuid, name, email, contact_telephone_number, address, city, provider_id,
                       internet_access_type, contract_dl_mbps, contract_ul_mbps, comment))

// The question whether a measurement of the certified measurement may run
// now, with the device's state as the user interface reports it.
class CertifiedMeasurementInitiationDto : public BasicRequest {
public:
    static constexpr const char* deserializeType =
        "tervane.varlo.shared.vorka.collector.api.v1.dto.certified.CertifiedMeasurementInitiationDto";

    CertifiedMeasurementInitiationDto();
    CertifiedMeasurementInitiationDto(const CertifiedMeasurementInitiationDto&) = default;
    CertifiedMeasurementInitiationDto(CertifiedMeasurementInitiationDto&&) = default;
    CertifiedMeasurementInitiationDto& operator=(const CertifiedMeasurementInitiationDto&) = default;
    CertifiedMeasurementInitiationDto& operator=(CertifiedMeasurementInitiationDto&&) = default;
    ~CertifiedMeasurementInitiationDto() override;

    std::optional<double> cpu_usage;
    std::optional<double> ram_usage;
    std::optional<int> network_type;
    std::optional<int> app_version_code;
};

BOOST_DESCRIBE_STRUCT(CertifiedMeasurementInitiationDto, (BasicRequest),
                      (cpu_usage, ram_usage, network_type, app_version_code))

}  // namespace tervane::measurement_library
