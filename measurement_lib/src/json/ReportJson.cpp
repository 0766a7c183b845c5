#include "json/ReportJson.h"

#include <boost/algorithm/string/predicate.hpp>

#include <stdexcept>

#include "helper/BoostJsonHelper.h"
#include "json/EnvelopeJson.h"
#include "json/LmapControlJson.h"
#include "json/SpeedResultJson.h"
#include "json/TaskResultJson.h"

namespace tervane::measurement_library {

namespace {

void writeSubMeasurementBase(boost::json::object& object, const SubMeasurementResult& result) {
    insert(object, "deserialize_type", result.deserialize_type);
    insert(object, "status", result.status);
    insert(object, "relative_start_time_ns", result.relative_start_time_ns);
    insert(object, "relative_end_time_ns", result.relative_end_time_ns);
}

boost::json::value taskResultValue(const TaskResult* result, boost::json::storage_ptr storage) {
    boost::json::value value(std::move(storage));
    tag_invoke(boost::json::value_from_tag(), value, result);
    return value;
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapReportDto& report) {
    boost::json::object& object = value.emplace_object();
    insert(object, "date", report.date);
    insert(object, "local_time", report.local_time);
    insert(object, "agent_id", report.agent_id);
    insert(object, "group_id", report.group_id);
    insert(object, "measurement_point", report.measurement_point);
    insert(object, "result", report.result);
    insert(object, "additional_request_info", report.additional_request_info);
    insert(object, "time_based_result", report.time_based_result);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapResultDto& result) {
    boost::json::object& object = value.emplace_object();
    insert(object, "option", result.option);
    insert(object, "extra_data", result.extra_data);
    insert(object, "tag", result.tag);
    boost::json::array& results = object["results"].emplace_array();
    for (const std::unique_ptr<SubMeasurementResult>& entry : result.results) {
        boost::json::value written(object.storage());
        writeSubMeasurementResult(written, entry.get());
        results.push_back(std::move(written));
    }
}

void writeSubMeasurementResult(boost::json::value& value, const SubMeasurementResult* result) {
    value = nullptr;
    if (result == nullptr) {
        return;
    }
    const std::string& type = result->deserialize_type;
    if (boost::algorithm::iequals(type, "speed_result")) {
        if (const auto* speed = dynamic_cast<const SpeedMeasurementResult*>(result)) {
            value = boost::json::value_from(*speed, value.storage());
        }
    } else if (boost::algorithm::iequals(type, QoSMeasurementResult::deserializeType)) {
        if (const auto* qos = dynamic_cast<const QoSMeasurementResult*>(result)) {
            value = boost::json::value_from(*qos, value.storage());
        }
    } else if (boost::algorithm::iequals(type, ProgramTaskMeasurementResult::deserializeType)) {
        if (const auto* program = dynamic_cast<const ProgramTaskMeasurementResult*>(result)) {
            value = boost::json::value_from(*program, value.storage());
        }
    }
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const QoSMeasurementResult& result) {
    boost::json::object& object = value.emplace_object();
    writeSubMeasurementBase(object, result);
    boost::json::array& results = object["results"].emplace_array();
    for (const TaskResult* entry : result.results) {
        const auto listText = result.olderClientLists.find(entry);
        if (listText == result.olderClientLists.end()) {
            results.push_back(taskResultValue(entry, object.storage()));
            continue;
        }
        // Checked when the report was built; its elements take the result's place.
        const boost::json::value list = BoostJsonHelper::parse(listText->second);
        for (const boost::json::value& element : list.as_array()) {
            results.push_back(element);
        }
    }
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const ProgramTaskMeasurementResult& result) {
    boost::json::object& object = value.emplace_object();
    writeSubMeasurementBase(object, result);
    object["result"] = taskResultValue(result.result, object.storage());
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const TimeBasedResultDto& result) {
    boost::json::object& object = value.emplace_object();
    insert(object, "duration_ns", result.duration_ns);
    insert(object, "agent_public_ipv4", result.agent_public_ipv4);
    insert(object, "agent_private_ipv4", result.agent_private_ipv4);
    insert(object, "agent_public_ipv6", result.agent_public_ipv6);
    insert(object, "agent_private_ipv6", result.agent_private_ipv6);
    insert(object, "start_time", result.start_time);
    insert(object, "end_time", result.end_time);
    insert(object, "network_points_in_time", result.network_points_in_time);
    insert(object, "cpu_usage", result.cpu_usage);
    insert(object, "mem_usage", result.mem_usage);
    insert(object, "geo_locations", result.geo_locations);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const MeasurementResultNetworkPointInTimeDto& point) {
    boost::json::object& object = value.emplace_object();
    insert(object, "network_type_id", point.network_type_id);
    insert(object, "time", point.time);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const PointInTimeValue& point) {
    boost::json::object& object = value.emplace_object();
    object["value"] = static_cast<double>(point.value);
    insert(object, "relative_time_ns", point.relative_time_ns);
}

std::string olderClientList(const std::string& rawResult) {
    const std::size_t open = rawResult.find('[');
    const std::size_t close = rawResult.rfind(']');
    const std::size_t begin = open == std::string::npos ? 0 : open + 1;
    const std::size_t end = close == std::string::npos ? rawResult.size() : close;
    if (end < begin) {
        throw std::invalid_argument("its last \"]\" comes before its first \"[\"");
    }
    return BoostJsonHelper::serialize(BoostJsonHelper::parse("[" + rawResult.substr(begin, end - begin) + "]"));
}

}  // namespace tervane::measurement_library
