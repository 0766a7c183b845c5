#include "json/FacadeRequestJson.h"

namespace tervane::measurement_library {

MapCoordinate::MapCoordinate() : BasicRequest(deserializeType) {}
MapCoordinate::~MapCoordinate() = default;
MapMarkerRequest::MapMarkerRequest() : BasicRequest(deserializeType) {}
MapMarkerRequest::~MapMarkerRequest() = default;
MeasurementsPerAgentByMonthRequest::MeasurementsPerAgentByMonthRequest() : BasicRequest(deserializeType) {}
MeasurementsPerAgentByMonthRequest::~MeasurementsPerAgentByMonthRequest() = default;
CertifiedMeasurementFormSubmitDto::CertifiedMeasurementFormSubmitDto() : BasicRequest(deserializeType) {}
CertifiedMeasurementFormSubmitDto::~CertifiedMeasurementFormSubmitDto() = default;
CertifiedMeasurementInitiationDto::CertifiedMeasurementInitiationDto() : BasicRequest(deserializeType) {}
CertifiedMeasurementInitiationDto::~CertifiedMeasurementInitiationDto() = default;

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const MapCoordinate& coordinate) {
    writeDescribed(value, coordinate);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const MapMarkerRequest& request) {
    writeDescribed(value, request);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const MeasurementsPerAgentByMonthRequest& request) {
    writeDescribed(value, request);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const CertifiedMeasurementFormSubmitDto& form) {
    writeDescribed(value, form);
}

// The optional members follow the reader family's rules (a member of the
// wrong kind stays empty); "deserialize_type" is a plain member, so a value
// that is not a string throws and the whole body is refused.
CertifiedMeasurementFormSubmitDto tag_invoke(boost::json::value_to_tag<CertifiedMeasurementFormSubmitDto>,
                                             const boost::json::value& value) {
    return readDescribed<CertifiedMeasurementFormSubmitDto>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const CertifiedMeasurementInitiationDto& initiation) {
    writeDescribed(value, initiation);
}

CertifiedMeasurementInitiationDto tag_invoke(boost::json::value_to_tag<CertifiedMeasurementInitiationDto>,
                                             const boost::json::value& value) {
    return readDescribed<CertifiedMeasurementInitiationDto>(value);
}

}  // namespace tervane::measurement_library
