#pragma once

// JSON readers and writers of the LMAP control document and of its parts, in
// the documents' internal key form (RequestProcessorService turns it into the
// wire form and back). Reach them through boost::json::value_to / value_from
// or BoostJsonHelper; the definitions need helper/BoostJsonHelper.h.
//
// Reading follows the described members: a plain member of the wrong kind, a
// list that is no array, a number that does not fit, an unknown name of an
// execution mode or state end the reading of the whole document. Measurement
// parameters, event types, a speed configuration, a schedule's stop and the
// optional texts are read leniently: whatever does not read leaves them empty.

#include <boost/json/fwd.hpp>

#include <memory>
#include <string>

#include "dto/LmapControlDto.h"
#include "dto/LmapOptionDto.h"
#include "dto/MeasurementTypeParameters.h"

namespace tervane::measurement_library {

// The root must be an object; a default document is filled from it.
std::unique_ptr<LmapControlDto> tag_invoke(boost::json::value_to_tag<std::unique_ptr<LmapControlDto>>,
                                           const boost::json::value& value);
// Every key, always, in the document's key order.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapControlDto& document);

LmapCapabilityDto tag_invoke(boost::json::value_to_tag<LmapCapabilityDto>, const boost::json::value& value);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapCapabilityDto& capabilities);

LmapCapabilityTaskDto tag_invoke(boost::json::value_to_tag<LmapCapabilityTaskDto>, const boost::json::value& value);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapCapabilityTaskDto& task);

LmapAgentDto tag_invoke(boost::json::value_to_tag<LmapAgentDto>, const boost::json::value& value);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapAgentDto& agent);

LmapTaskDto tag_invoke(boost::json::value_to_tag<LmapTaskDto>, const boost::json::value& value);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapTaskDto& task);

// "measurement_parameters" is read by the parameters' dispatcher and always
// written as null.
LmapOptionDto tag_invoke(boost::json::value_to_tag<LmapOptionDto>, const boost::json::value& value);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapOptionDto& option);

LmapScheduleDto tag_invoke(boost::json::value_to_tag<LmapScheduleDto>, const boost::json::value& value);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapScheduleDto& schedule);

// An object gives a stop; anything else throws (and so leaves the schedule without one).
std::unique_ptr<LmapStopDto> tag_invoke(boost::json::value_to_tag<std::unique_ptr<LmapStopDto>>,
                                        const boost::json::value& value);
// An empty object.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapStopDto& stop);

LmapActionDto tag_invoke(boost::json::value_to_tag<LmapActionDto>, const boost::json::value& value);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapActionDto& action);

// "eventType" is written as an object holding only "type", or null.
LmapEventDto tag_invoke(boost::json::value_to_tag<LmapEventDto>, const boost::json::value& value);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const LmapEventDto& event);

// The event kinds, as the event-type dispatcher (json/TaskConfigurationJson.h) picks them.
std::unique_ptr<LmapPeriodicEventDto> tag_invoke(boost::json::value_to_tag<std::unique_ptr<LmapPeriodicEventDto>>,
                                                 const boost::json::value& value);
std::unique_ptr<LmapImmediateEventDto> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<LmapImmediateEventDto>>, const boost::json::value& value);

// One element of the QoS parameters' "objectives": its configuration (null for
// a "qostest" that names no task type), or why it is refused (a member that
// does not read), in which case the configuration is null.
struct QosObjectiveReading {
    std::unique_ptr<TaskConfiguration> configuration;
    std::string refusal;
};
QosObjectiveReading readQosObjective(const boost::json::value& objective);

// The parameter kinds, as the parameters' dispatcher picks them. Their
// "deserialize_type" is the kind's own name, whatever letter case the text had.
std::unique_ptr<SpeedMeasurementTypeParameters> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<SpeedMeasurementTypeParameters>>, const boost::json::value& value);
std::unique_ptr<QoSMeasurementTypeParameters> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<QoSMeasurementTypeParameters>>, const boost::json::value& value);

MeasurementServerConfig tag_invoke(boost::json::value_to_tag<MeasurementServerConfig>,
                                   const boost::json::value& value);
std::unique_ptr<SpeedMeasurementConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<SpeedMeasurementConfiguration>>, const boost::json::value& value);
SpeedMeasurementClass tag_invoke(boost::json::value_to_tag<SpeedMeasurementClass>, const boost::json::value& value);
Bounds tag_invoke(boost::json::value_to_tag<Bounds>, const boost::json::value& value);

}  // namespace tervane::measurement_library
