#include "json/TaskConfigurationJson.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "dto/LmapControlDto.h"
#include "dto/MeasurementTypeParameters.h"
#include "helper/BoostJsonHelper.h"
#include "json/LmapControlJson.h"
#include "json/TaskConfigurationDescriptors.h"
#include "json/TaskTypeName.h"

namespace tervane::measurement_library {

namespace {

using ConfigurationReader = std::unique_ptr<TaskConfiguration> (*)(const boost::json::value&);

struct ConfigurationRow {
    std::string_view typeName;
    TaskTypeMatch match;
    ConfigurationReader read;
};

template <class Configuration>
std::unique_ptr<TaskConfiguration> readAs(const boost::json::value& value) {
    return boost::json::value_to<std::unique_ptr<Configuration>>(value);
}

constexpr auto whole = TaskTypeMatch::WholeNameIgnoringCase;

// First match wins. The two OOKLA rows share one class; the object keeps the
// "qostest" text as sent, which tells them apart later.
constexpr std::array<ConfigurationRow, 20> configurationRows{{
    {DnsTaskConfiguration::QOS_TEST_NAME, whole, &readAs<DnsTaskConfiguration>},
    {TcpTaskConfiguration::QOS_TEST_NAME, whole, &readAs<TcpTaskConfiguration>},
    {UdpTaskConfiguration::QOS_TEST_NAME, whole, &readAs<UdpTaskConfiguration>},
    {SipTaskConfiguration::QOS_TEST_NAME, whole, &readAs<SipTaskConfiguration>},
    {NonTransparentProxyTaskConfiguration::QOS_TEST_NAME, whole, &readAs<NonTransparentProxyTaskConfiguration>},
    {VoipTaskConfiguration::QOS_TEST_NAME, whole, &readAs<VoipTaskConfiguration>},
    {TracerouteTaskConfiguration::QOS_TEST_NAME, whole, &readAs<TracerouteTaskConfiguration>},
    {HttpProxyTaskConfiguration::QOS_TEST_NAME, whole, &readAs<HttpProxyTaskConfiguration>},
    {VylTaskConfiguration::QOS_TEST_NAME, whole, &readAs<VylTaskConfiguration>},
    {MeasurementKitTaskConfiguration::QOS_TEST_NAME, TaskTypeMatch::PrefixWithCase,
     &readAs<MeasurementKitTaskConfiguration>},
    {BrowsertimeTaskConfiguration::QOS_TEST_NAME, whole, &readAs<BrowsertimeTaskConfiguration>},
    {CommandLineTaskConfiguration::QOS_TEST_NAME, whole, &readAs<CommandLineTaskConfiguration>},
    {EmailTaskConfiguration::QOS_TEST_NAME, whole, &readAs<EmailTaskConfiguration>},
    {MulticastRtpTaskConfiguration::QOS_TEST_NAME, whole, &readAs<MulticastRtpTaskConfiguration>},
    {"OOKLA_SPEEDTEST_EMBEDDED", whole, &readAs<OoklaSpeedtestCliTaskConfiguration>},
    {OoklaSpeedtestCliTaskConfiguration::QOS_TEST_NAME, whole, &readAs<OoklaSpeedtestCliTaskConfiguration>},
    {ProgramTaskConfiguration::QOS_TEST_NAME, whole, &readAs<ProgramTaskConfiguration>},
    {KwivTaskConfiguration::QOS_TEST_NAME, whole, &readAs<KwivTaskConfiguration>},
    {SeleniumBrowserTaskConfiguration::QOS_TEST_NAME, whole, &readAs<SeleniumBrowserTaskConfiguration>},
    {VoipPjsipTaskConfiguration::QOS_TEST_NAME, whole, &readAs<VoipPjsipTaskConfiguration>},
}};

// The task-result writer follows this same pattern (a name, its match, the
// writer of one class) once its classes exist.

template <class Base>
struct KindRow {
    std::string_view typeName;
    std::unique_ptr<Base> (*read)(const boost::json::value&);
};

template <class Base, class Kind>
std::unique_ptr<Base> readKindAs(const boost::json::value& value) {
    return boost::json::value_to<std::unique_ptr<Kind>>(value);
}

// "program_params" has no row: a program task's parameters are made by the
// conversion into task configurations, never read.
constexpr std::array<KindRow<MeasurementTypeParameters>, 2> parametersRows{{
    {MeasurementTypeParameters::speedDeserializeType,
     &readKindAs<MeasurementTypeParameters, SpeedMeasurementTypeParameters>},
    {MeasurementTypeParameters::qosDeserializeType,
     &readKindAs<MeasurementTypeParameters, QoSMeasurementTypeParameters>},
}};

constexpr std::array<KindRow<LmapEventTypeDto>, 2> eventTypeRows{{
    {LmapPeriodicEventDto::deserializeType, &readKindAs<LmapEventTypeDto, LmapPeriodicEventDto>},
    {LmapImmediateEventDto::deserializeType, &readKindAs<LmapEventTypeDto, LmapImmediateEventDto>},
}};

template <class Base, std::size_t N>
std::unique_ptr<Base> readKind(const std::array<KindRow<Base>, N>& rows, const boost::json::value& value) {
    const std::optional<std::string> typeName = BoostJsonHelper::readDeserializeType(value, "deserialize_type");
    if (!typeName) {
        return nullptr;
    }
    for (const KindRow<Base>& row : rows) {
        if (matchesTaskType(*typeName, row.typeName, whole)) {
            return row.read(value);
        }
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<TaskConfiguration> tag_invoke(boost::json::value_to_tag<std::unique_ptr<TaskConfiguration>>,
                                              const boost::json::value& value) {
    const std::optional<std::string> typeName = BoostJsonHelper::readDeserializeType(value, "qostest");
    if (!typeName) {
        return nullptr;
    }
    for (const ConfigurationRow& row : configurationRows) {
        if (matchesTaskType(*typeName, row.typeName, row.match)) {
            return row.read(value);
        }
    }
    return nullptr;
}

std::unique_ptr<MeasurementTypeParameters> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<MeasurementTypeParameters>>, const boost::json::value& value) {
    return readKind(parametersRows, value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value&,
                const std::unique_ptr<MeasurementTypeParameters>&) {}

std::unique_ptr<LmapEventTypeDto> tag_invoke(boost::json::value_to_tag<std::unique_ptr<LmapEventTypeDto>>,
                                             const boost::json::value& value) {
    return readKind(eventTypeRows, value);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const TaskConfiguration& configuration) {
    writeDescribed(value, configuration);
}

#define VYL_DESCRIBED_CONFIGURATION_READER(Configuration)                                                  \
    std::unique_ptr<Configuration> tag_invoke(boost::json::value_to_tag<std::unique_ptr<Configuration>>, \
                                              const boost::json::value& value) {                         \
        return readDescribedUnique<Configuration>(value);                                                \
    }

VYL_DESCRIBED_CONFIGURATION_READER(DnsTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(TcpTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(UdpTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(SipTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(NonTransparentProxyTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(VoipTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(TracerouteTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(HttpProxyTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(VylTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(MeasurementKitTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(BrowsertimeTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(CommandLineTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(EmailTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(MulticastRtpTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(OoklaSpeedtestCliTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(ProgramTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(KwivTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(SeleniumBrowserTaskConfiguration)
VYL_DESCRIBED_CONFIGURATION_READER(VoipPjsipTaskConfiguration)

#undef VYL_DESCRIBED_CONFIGURATION_READER

BrowsertimeConfiguration tag_invoke(boost::json::value_to_tag<BrowsertimeConfiguration>,
                                    const boost::json::value& value) {
    return readDescribed<BrowsertimeConfiguration>(value);
}

BrowsertimeChromeConfiguration tag_invoke(boost::json::value_to_tag<BrowsertimeChromeConfiguration>,
                                          const boost::json::value& value) {
    return readDescribed<BrowsertimeChromeConfiguration>(value);
}

}  // namespace tervane::measurement_library
