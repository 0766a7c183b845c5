#include "json/EnvelopeJson.h"

namespace tervane::measurement_library {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const ApiRequestInfo& info) {
    writeDescribed(value, info);
}

ApiRequestInfo tag_invoke(boost::json::value_to_tag<ApiRequestInfo>, const boost::json::value& value) {
    return readDescribed<ApiRequestInfo>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const ApiResponseInfo& info) {
    writeDescribed(value, info);
}

ApiResponseInfo tag_invoke(boost::json::value_to_tag<ApiResponseInfo>, const boost::json::value& value) {
    return readDescribed<ApiResponseInfo>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const BasicRequest& request) {
    writeDescribed(value, request);
}

BasicRequest tag_invoke(boost::json::value_to_tag<BasicRequest>, const boost::json::value& value) {
    return readDescribed<BasicRequest>(value);
}

MeasurementResultResponse tag_invoke(boost::json::value_to_tag<MeasurementResultResponse>,
                                     const boost::json::value& value) {
    return readDescribed<MeasurementResultResponse>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const GeoLocationDto& location) {
    writeDescribed(value, location);
}

GeoLocationDto tag_invoke(boost::json::value_to_tag<GeoLocationDto>, const boost::json::value& value) {
    return readDescribed<GeoLocationDto>(value);
}

}  // namespace tervane::measurement_library
