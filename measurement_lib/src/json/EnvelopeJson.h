#pragma once

// JSON of the controller's envelopes and of the small DTOs that travel in them.
// Includes helper/BoostJsonHelper.h: for .cpp files only.

#include <memory>

#include "dto/ApiRequest.h"
#include "dto/ApiRequestInfo.h"
#include "dto/ApiResponse.h"
#include "dto/ApiResponseInfo.h"
#include "dto/BasicRequest.h"
#include "dto/GeoLocationDto.h"
#include "dto/MeasurementResultResponse.h"
#include "helper/BoostJsonHelper.h"

namespace tervane::measurement_library {

// Optional members are left out when empty; "anonymous_mode" is always written.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const ApiRequestInfo& info);
// A bad optional member just stays empty; "anonymous_mode" present but not a
// boolean, or a value that is no object, throws.
ApiRequestInfo tag_invoke(boost::json::value_to_tag<ApiRequestInfo>, const boost::json::value& value);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const ApiResponseInfo& info);
ApiResponseInfo tag_invoke(boost::json::value_to_tag<ApiResponseInfo>, const boost::json::value& value);

// The bare payload: only "deserialize_type". Payload types with members of
// their own bring their own writer, which puts "deserialize_type" first.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const BasicRequest& request);
BasicRequest tag_invoke(boost::json::value_to_tag<BasicRequest>, const boost::json::value& value);

// "uuid" and "open_data_uuid" must be strings when present.
MeasurementResultResponse tag_invoke(boost::json::value_to_tag<MeasurementResultResponse>,
                                     const boost::json::value& value);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const GeoLocationDto& location);
GeoLocationDto tag_invoke(boost::json::value_to_tag<GeoLocationDto>, const boost::json::value& value);

// "data" (by the payload's own writer), then "request_info".
template <class T>
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const ApiRequest<T>& request) {
    boost::json::object& object = value.emplace_object();
    insert(object, "data", request.data);
    insert(object, "request_info", request.request_info);
}

// Both keys may be absent; present, each must be an object.
template <class T>
ApiRequest<T> tag_invoke(boost::json::value_to_tag<ApiRequest<T>>, const boost::json::value& value) {
    const boost::json::object& object = json_detail::requireObject(value);
    ApiRequest<T> request;
    extract(object, "data", request.data);
    extract(object, "request_info", request.request_info);
    return request;
}

// The answer must be an object; without "data" the payload keeps its defaults.
template <class T>
std::unique_ptr<ApiResponse<T>> tag_invoke(boost::json::value_to_tag<std::unique_ptr<ApiResponse<T>>>,
                                           const boost::json::value& value) {
    const boost::json::object& object = json_detail::requireObject(value);
    auto response = std::make_unique<ApiResponse<T>>();
    extract(object, "data", response->data);
    return response;
}

}  // namespace tervane::measurement_library
