#pragma once

// JSON of the request bodies of the facade's REST services. Includes
// helper/BoostJsonHelper.h: for .cpp files only.
//
// Writers put "deserialize_type" first, then the members in their order,
// leaving out empty ones. The readers of the two certified-measurement bodies
// take each member on its own: a text, a number or an exact 32-bit integer
// of the wrong kind leaves that member empty; a "deserialize_type" that is
// not a string, or a value that is no object, throws.

#include "dto/CertifiedMeasurementDtos.h"
#include "dto/MapMarkerRequest.h"
#include "dto/MeasurementsPerAgentByMonthRequest.h"
#include "helper/BoostJsonHelper.h"

namespace tervane::measurement_library {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const MapCoordinate& coordinate);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const MapMarkerRequest& request);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const MeasurementsPerAgentByMonthRequest& request);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const CertifiedMeasurementFormSubmitDto& form);
CertifiedMeasurementFormSubmitDto tag_invoke(boost::json::value_to_tag<CertifiedMeasurementFormSubmitDto>,
                                             const boost::json::value& value);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const CertifiedMeasurementInitiationDto& initiation);
CertifiedMeasurementInitiationDto tag_invoke(boost::json::value_to_tag<CertifiedMeasurementInitiationDto>,
                                             const boost::json::value& value);

}  // namespace tervane::measurement_library
