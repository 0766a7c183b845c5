#include "json/StartParametersJson.h"

#include <boost/describe/class.hpp>

#include "json/EnvelopeJson.h"

namespace tervane::measurement_library {

BOOST_DESCRIBE_STRUCT(StartMeasurementParameters, (),
                      (controllerUrl, agentUuid, performRttMeasurement, performDownloadMeasurement,
                       performUploadMeasurement, performQos, performSpeed, performQosType, indoorOutdoorMode,
                       latestNetworkId, certifiedMeasurementUuid, anonymousModeEnabled, overrideCollectorUrl,
                       initialGeoLocation))

StartMeasurementParameters tag_invoke(boost::json::value_to_tag<StartMeasurementParameters>,
                                      const boost::json::value& value) {
    StartMeasurementParameters parameters;
    readDescribedMembers(json_detail::requireObject(value), parameters);
    return parameters;
}

StartMeasurementParameters parseStartMeasurementParameters(const std::string& text) {
    return boost::json::value_to<StartMeasurementParameters>(BoostJsonHelper::parse(text));
}

}  // namespace tervane::measurement_library
