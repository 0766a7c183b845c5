#pragma once

// Test support: the whole content of a control document as one JSON text,
// also what the document's own writer leaves out (the typed measurement
// parameters with their QoS configurations, the event kinds), so that two
// documents can be compared as a whole.

#include <algorithm>
#include <string>
#include <typeinfo>
#include <vector>

#include "dto/LmapControlDto.h"
#include "helper/BoostJsonHelper.h"
#include "json/LmapControlJson.h"
#include "json/TaskConfigurationDescriptors.h"
#include "json/TaskConfigurationJson.h"

namespace tervane::measurement_library::test {

template <class Configuration>
bool describeAs(const TaskConfiguration& configuration, boost::json::object& out) {
    const auto* typed = dynamic_cast<const Configuration*>(&configuration);
    if (typed == nullptr || typeid(configuration) != typeid(Configuration)) {
        return false;
    }
    writeDescribedMembers(out, *typed);
    return true;
}

inline boost::json::value describeConfiguration(const TaskConfiguration* configuration) {
    if (configuration == nullptr) {
        return nullptr;
    }
    boost::json::object out;
    out["class"] = typeid(*configuration).name();
    const bool known = describeAs<TcpTaskConfiguration>(*configuration, out) ||
                       describeAs<UdpTaskConfiguration>(*configuration, out) ||
                       describeAs<DnsTaskConfiguration>(*configuration, out) ||
                       describeAs<VoipTaskConfiguration>(*configuration, out) ||
                       describeAs<CommandLineTaskConfiguration>(*configuration, out);
    if (!known) {
        writeDescribedMembers(out, *configuration);
    }
    return out;
}

inline boost::json::value describeParameters(const MeasurementTypeParameters* parameters) {
    if (parameters == nullptr) {
        return nullptr;
    }
    boost::json::object out;
    out["class"] = typeid(*parameters).name();
    out["deserialize_type"] = parameters->deserialize_type;
    if (const auto* speed = dynamic_cast<const SpeedMeasurementTypeParameters*>(parameters)) {
        out["base_url"] = speed->measurement_server.base_url;
        if (speed->measurement_configuration) {
            boost::json::object configuration;
            for (const auto* list : {&speed->measurement_configuration->upload,
                                     &speed->measurement_configuration->download}) {
                boost::json::array classes;
                for (const SpeedMeasurementClass& speedClass : *list) {
                    boost::json::object entry;
                    writeDescribedMembers(entry, speedClass);
                    entry["bounds"] = {{"lower", speedClass.bounds.lower}, {"upper", speedClass.bounds.upper}};
                    classes.push_back(std::move(entry));
                }
                configuration[list == &speed->measurement_configuration->upload ? "upload" : "download"] =
                    std::move(classes);
            }
            out["measurement_configuration"] = std::move(configuration);
        } else {
            out["measurement_configuration"] = nullptr;
        }
    }
    if (const auto* qos = dynamic_cast<const QoSMeasurementTypeParameters*>(parameters)) {
        std::vector<std::string> types;
        for (const auto& [type, configurations] : qos->objectives) {
            types.push_back(type);
        }
        std::sort(types.begin(), types.end());
        boost::json::object objectives;
        for (const std::string& type : types) {
            boost::json::array list;
            for (const auto& configuration : qos->objectives.at(type)) {
                list.push_back(describeConfiguration(configuration.get()));
            }
            objectives[type] = std::move(list);
        }
        out["objectives"] = std::move(objectives);
    }
    return out;
}

inline boost::json::array describeOptions(const std::vector<LmapOptionDto>& options) {
    boost::json::array out;
    for (const LmapOptionDto& option : options) {
        out.push_back(describeParameters(option.measurement_parameters.get()));
    }
    return out;
}

// The document's own JSON, plus "parameters" (per task and per action, one
// entry per option) and "eventKinds" (one per event).
inline std::string describe(const LmapControlDto& document) {
    boost::json::object out;
    out["document"] = BoostJsonHelper::parse(BoostJsonHelper::print(document));
    boost::json::array taskParameters;
    for (const LmapTaskDto& task : document.tasks) {
        taskParameters.push_back(describeOptions(task.option));
    }
    out["taskParameters"] = std::move(taskParameters);
    boost::json::array actionParameters;
    for (const LmapScheduleDto& schedule : document.schedules) {
        for (const LmapActionDto& action : schedule.action) {
            actionParameters.push_back(describeOptions(action.option));
        }
    }
    out["actionParameters"] = std::move(actionParameters);
    boost::json::array eventKinds;
    for (const LmapEventDto& event : document.events) {
        if (!event.eventType) {
            eventKinds.push_back(nullptr);
            continue;
        }
        boost::json::object kind;
        kind["class"] = typeid(*event.eventType).name();
        kind["type"] = enum_to_string(event.eventType->type);
        if (const auto* periodic = dynamic_cast<const LmapPeriodicEventDto*>(event.eventType.get())) {
            kind["interval"] = periodic->interval;
            kind["start"] = periodic->start;
            kind["end"] = periodic->end;
        }
        eventKinds.push_back(std::move(kind));
    }
    out["eventKinds"] = std::move(eventKinds);
    return BoostJsonHelper::serialize(out);
}

}  // namespace tervane::measurement_library::test
