#pragma once

// The typed parameters an LMAP option can carry ("measurement_parameters"):
// the speed test's server and classes, the QoS objectives, and the option
// table of a program task.

#include <boost/describe/class.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tasks/TaskConfiguration.h"

namespace tervane::measurement_library {

class MeasurementTypeParameters {
public:
    // The kinds' "deserialize_type" names.
    static constexpr const char* speedDeserializeType = "speed_params";
    static constexpr const char* qosDeserializeType = "qos_params";
    static constexpr const char* programDeserializeType = "program_params";

    MeasurementTypeParameters() = default;
    explicit MeasurementTypeParameters(std::string deserializeType);
    // Held through the base only; a copy would slice.
    MeasurementTypeParameters(const MeasurementTypeParameters&) = delete;
    MeasurementTypeParameters& operator=(const MeasurementTypeParameters&) = delete;
    virtual ~MeasurementTypeParameters();

    std::string deserialize_type;
    // Option name to value of the task the parameters belong to. No reader
    // fills it; the conversion into task configurations does, keeping the
    // first value of a name.
    std::unordered_map<std::string, std::string> optionValues;
};

struct MeasurementServerConfig {
    std::string base_url;
};

struct Bounds {
    double lower = 0;
    double upper = 0;
};

// One class of speed measurement (streams, frame size, the throughput range it is meant for).
struct SpeedMeasurementClass {
    std::optional<bool> isDefault;
    int32_t streams = 0;
    int32_t frameSize = 0;
    Bounds bounds;
};

struct SpeedMeasurementConfiguration {
    std::vector<SpeedMeasurementClass> upload;
    std::vector<SpeedMeasurementClass> download;
};

class SpeedMeasurementTypeParameters : public MeasurementTypeParameters {
public:
    SpeedMeasurementTypeParameters();
    ~SpeedMeasurementTypeParameters() override;

    MeasurementServerConfig measurement_server;
    // Empty when the document had none or it did not read.
    std::unique_ptr<SpeedMeasurementConfiguration> measurement_configuration;
};

// The QoS objectives: task type name ("TCP") to the configurations of that
// type. An element whose task type no reader knows is an empty pointer.
class QoSMeasurementTypeParameters : public MeasurementTypeParameters {
public:
    QoSMeasurementTypeParameters();
    ~QoSMeasurementTypeParameters() override;

    std::unordered_map<std::string, std::vector<std::unique_ptr<TaskConfiguration>>> objectives;
};

// Made only while one PROGRAM_ task is turned into its configuration; never read from JSON.
class ProgramTaskTypeParameters : public MeasurementTypeParameters {
public:
    ProgramTaskTypeParameters();
    ~ProgramTaskTypeParameters() override;
};

BOOST_DESCRIBE_STRUCT(MeasurementServerConfig, (), (base_url))
BOOST_DESCRIBE_STRUCT(Bounds, (), (lower, upper))
BOOST_DESCRIBE_STRUCT(SpeedMeasurementClass, (), (isDefault, streams, frameSize, bounds))
BOOST_DESCRIBE_STRUCT(SpeedMeasurementConfiguration, (), (upload, download))

}  // namespace tervane::measurement_library
