#include "json/LmapControlJson.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "helper/BoostJsonHelper.h"
#include "json/EnvelopeJson.h"
#include "json/TaskConfigurationJson.h"

namespace tervane::measurement_library {

namespace {

// The objective's identifier as the document wrote it, for a log line.
std::string uidOf(const boost::json::value& objective) {
    const boost::json::object* object = objective.if_object();
    const boost::json::value* uid = object ? object->if_contains("qos_test_uid") : nullptr;
    if (uid == nullptr) {
        return "(none)";
    }
    return uid->is_string() ? std::string(uid->get_string()) : BoostJsonHelper::serialize(*uid);
}

void warnRefused(std::string_view type, const boost::json::value& objective, const std::string& reason) {
    Poco::Logger& logger = Poco::Logger::get("LmapControlJson");
    if (logger.warning()) {
        logger.warning(Poco::format("refused QoS objective of type %s (qos_test_uid %s): %s", std::string(type),
                                    uidOf(objective), reason));
    }
}

}  // namespace

std::unique_ptr<LmapControlDto> tag_invoke(boost::json::value_to_tag<std::unique_ptr<LmapControlDto>>,
                                           const boost::json::value& value) {
    return readDescribedUnique<LmapControlDto>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapControlDto& document) {
    writeDescribed(value, document);
}

LmapCapabilityDto tag_invoke(boost::json::value_to_tag<LmapCapabilityDto>, const boost::json::value& value) {
    return readDescribed<LmapCapabilityDto>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const LmapCapabilityDto& capabilities) {
    writeDescribed(value, capabilities);
}

LmapCapabilityTaskDto tag_invoke(boost::json::value_to_tag<LmapCapabilityTaskDto>, const boost::json::value& value) {
    return readDescribed<LmapCapabilityTaskDto>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapCapabilityTaskDto& task) {
    writeDescribed(value, task);
}

LmapAgentDto tag_invoke(boost::json::value_to_tag<LmapAgentDto>, const boost::json::value& value) {
    return readDescribed<LmapAgentDto>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapAgentDto& agent) {
    writeDescribed(value, agent);
}

LmapTaskDto tag_invoke(boost::json::value_to_tag<LmapTaskDto>, const boost::json::value& value) {
    return readDescribed<LmapTaskDto>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapTaskDto& task) {
    writeDescribed(value, task);
}

LmapOptionDto tag_invoke(boost::json::value_to_tag<LmapOptionDto>, const boost::json::value& value) {
    return readDescribed<LmapOptionDto>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapOptionDto& option) {
    boost::json::object& object = value.emplace_object();
    insert(object, "name", option.name);
    insert(object, "value", option.value);
    // The parameters' writer writes nothing, whatever they hold.
    object["measurement_parameters"] = boost::json::value_from(option.measurement_parameters, object.storage());
}

LmapScheduleDto tag_invoke(boost::json::value_to_tag<LmapScheduleDto>, const boost::json::value& value) {
    return readDescribed<LmapScheduleDto>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapScheduleDto& schedule) {
    writeDescribed(value, schedule);
}

std::unique_ptr<LmapStopDto> tag_invoke(boost::json::value_to_tag<std::unique_ptr<LmapStopDto>>,
                                        const boost::json::value& value) {
    json_detail::requireObject(value);
    return std::make_unique<LmapStopDto>();
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapStopDto&) {
    value.emplace_object();
}

LmapActionDto tag_invoke(boost::json::value_to_tag<LmapActionDto>, const boost::json::value& value) {
    return readDescribed<LmapActionDto>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapActionDto& action) {
    writeDescribed(value, action);
}

LmapEventDto tag_invoke(boost::json::value_to_tag<LmapEventDto>, const boost::json::value& value) {
    return readDescribed<LmapEventDto>(value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapEventDto& event) {
    boost::json::object& object = value.emplace_object();
    insert(object, "name", event.name);
    insert(object, "random_spread", event.random_spread);
    if (event.eventType) {
        boost::json::object eventType(object.storage());
        insert(eventType, "type", event.eventType->type);
        object["eventType"] = std::move(eventType);
    } else {
        object["eventType"] = nullptr;
    }
}

std::unique_ptr<LmapPeriodicEventDto> tag_invoke(boost::json::value_to_tag<std::unique_ptr<LmapPeriodicEventDto>>,
                                                 const boost::json::value& value) {
    return readDescribedUnique<LmapPeriodicEventDto>(value);
}

std::unique_ptr<LmapImmediateEventDto> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<LmapImmediateEventDto>>, const boost::json::value& value) {
    return readDescribedUnique<LmapImmediateEventDto>(value);
}

QosObjectiveReading readQosObjective(const boost::json::value& objective) {
    QosObjectiveReading reading;
    try {
        reading.configuration = boost::json::value_to<std::unique_ptr<TaskConfiguration>>(objective);
    } catch (const json_detail::MemberConversionError& error) {
        reading.refusal = "member " + error.path() + ": " + error.code().message();
    } catch (const std::exception& error) {
        reading.refusal = *error.what() != '\0' ? error.what() : "it does not read";
    }
    return reading;
}

std::unique_ptr<SpeedMeasurementTypeParameters> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<SpeedMeasurementTypeParameters>>, const boost::json::value& value) {
    const boost::json::object& object = json_detail::requireObject(value);
    auto parameters = std::make_unique<SpeedMeasurementTypeParameters>();
    extract(object, "measurement_server", parameters->measurement_server);
    extract(object, "measurement_configuration", parameters->measurement_configuration);
    return parameters;
}

std::unique_ptr<QoSMeasurementTypeParameters> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<QoSMeasurementTypeParameters>>, const boost::json::value& value) {
    const boost::json::object& object = json_detail::requireObject(value);
    auto parameters = std::make_unique<QoSMeasurementTypeParameters>();
    const boost::json::value* objectives = object.if_contains("objectives");
    if (objectives == nullptr) {
        return parameters;
    }
    // One objective that does not read is refused on its own, with a word
    // why; the others of the document still run.
    for (const boost::json::key_value_pair& type : json_detail::requireObject(*objectives)) {
        const boost::json::array* list = type.value().if_array();
        if (list == nullptr) {
            json_detail::throwConversionError(boost::json::error::not_array);
        }
        auto& configurations = parameters->objectives[std::string(type.key())];
        for (const boost::json::value& objective : *list) {
            QosObjectiveReading reading = readQosObjective(objective);
            if (reading.refusal.empty()) {
                configurations.push_back(std::move(reading.configuration));
            } else {
                warnRefused(type.key(), objective, reading.refusal);
            }
        }
    }
    return parameters;
}

MeasurementServerConfig tag_invoke(boost::json::value_to_tag<MeasurementServerConfig>,
                                   const boost::json::value& value) {
    return readDescribed<MeasurementServerConfig>(value);
}

std::unique_ptr<SpeedMeasurementConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<SpeedMeasurementConfiguration>>, const boost::json::value& value) {
    return readDescribedUnique<SpeedMeasurementConfiguration>(value);
}

SpeedMeasurementClass tag_invoke(boost::json::value_to_tag<SpeedMeasurementClass>, const boost::json::value& value) {
    return readDescribed<SpeedMeasurementClass>(value);
}

Bounds tag_invoke(boost::json::value_to_tag<Bounds>, const boost::json::value& value) {
    return readDescribed<Bounds>(value);
}

}  // namespace tervane::measurement_library
