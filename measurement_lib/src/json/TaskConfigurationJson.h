#pragma once

// JSON readers of the task configurations and the writer of their base keys.
// Reach them through boost::json::value_to / value_from (or BoostJsonHelper);
// the definitions need helper/BoostJsonHelper.h.

#include <boost/json/fwd.hpp>

#include <memory>

#include "tasks/EngineTaskConfigurations.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/TaskConfiguration.h"

namespace tervane::measurement_library {

class MeasurementTypeParameters;
class LmapEventTypeDto;

// Picks the configuration class by "qostest". No type name, or one that
// matches no known task type, gives a null pointer; a known type whose object
// does not read (not an object, a plain member of the wrong kind or out of
// range) throws boost::system::system_error.
std::unique_ptr<TaskConfiguration> tag_invoke(boost::json::value_to_tag<std::unique_ptr<TaskConfiguration>>,
                                              const boost::json::value& value);

// Picks the kind of an LMAP option's measurement parameters by
// "deserialize_type" ("speed_params", "qos_params", letter case ignored); no
// type name or any other (also "program_params") gives a null pointer. A known
// kind whose object does not read throws.
std::unique_ptr<MeasurementTypeParameters> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<MeasurementTypeParameters>>, const boost::json::value& value);
// Writes nothing (the value stays null): options never carry their parameters out.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const std::unique_ptr<MeasurementTypeParameters>& parameters);

// Picks the kind of an LMAP event by "deserialize_type" ("event_periodic",
// "event_immediate", letter case ignored); any other gives a null pointer. A
// known kind whose object does not read (a "type" that names no EventType
// included) throws.
std::unique_ptr<LmapEventTypeDto> tag_invoke(boost::json::value_to_tag<std::unique_ptr<LmapEventTypeDto>>,
                                             const boost::json::value& value);

// The seven base keys only, whatever the configuration's dynamic type: this is
// what the older Java client receives.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value,
                const TaskConfiguration& configuration);

// One reader per configuration class: defaults first, then every key present.
std::unique_ptr<DnsTaskConfiguration> tag_invoke(boost::json::value_to_tag<std::unique_ptr<DnsTaskConfiguration>>,
                                                 const boost::json::value& value);
std::unique_ptr<TcpTaskConfiguration> tag_invoke(boost::json::value_to_tag<std::unique_ptr<TcpTaskConfiguration>>,
                                                 const boost::json::value& value);
std::unique_ptr<UdpTaskConfiguration> tag_invoke(boost::json::value_to_tag<std::unique_ptr<UdpTaskConfiguration>>,
                                                 const boost::json::value& value);
std::unique_ptr<SipTaskConfiguration> tag_invoke(boost::json::value_to_tag<std::unique_ptr<SipTaskConfiguration>>,
                                                 const boost::json::value& value);
std::unique_ptr<NonTransparentProxyTaskConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<NonTransparentProxyTaskConfiguration>>,
    const boost::json::value& value);
std::unique_ptr<VoipTaskConfiguration> tag_invoke(boost::json::value_to_tag<std::unique_ptr<VoipTaskConfiguration>>,
                                                  const boost::json::value& value);
std::unique_ptr<TracerouteTaskConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<TracerouteTaskConfiguration>>, const boost::json::value& value);
std::unique_ptr<HttpProxyTaskConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<HttpProxyTaskConfiguration>>, const boost::json::value& value);
std::unique_ptr<VylTaskConfiguration> tag_invoke(boost::json::value_to_tag<std::unique_ptr<VylTaskConfiguration>>,
                                                 const boost::json::value& value);
std::unique_ptr<MeasurementKitTaskConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<MeasurementKitTaskConfiguration>>, const boost::json::value& value);
std::unique_ptr<BrowsertimeTaskConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<BrowsertimeTaskConfiguration>>, const boost::json::value& value);
std::unique_ptr<CommandLineTaskConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<CommandLineTaskConfiguration>>, const boost::json::value& value);
std::unique_ptr<EmailTaskConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<EmailTaskConfiguration>>, const boost::json::value& value);
std::unique_ptr<MulticastRtpTaskConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<MulticastRtpTaskConfiguration>>, const boost::json::value& value);
std::unique_ptr<OoklaSpeedtestCliTaskConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<OoklaSpeedtestCliTaskConfiguration>>,
    const boost::json::value& value);
std::unique_ptr<ProgramTaskConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<ProgramTaskConfiguration>>, const boost::json::value& value);
std::unique_ptr<KwivTaskConfiguration> tag_invoke(boost::json::value_to_tag<std::unique_ptr<KwivTaskConfiguration>>,
                                                  const boost::json::value& value);
std::unique_ptr<SeleniumBrowserTaskConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<SeleniumBrowserTaskConfiguration>>, const boost::json::value& value);
std::unique_ptr<VoipPjsipTaskConfiguration> tag_invoke(
    boost::json::value_to_tag<std::unique_ptr<VoipPjsipTaskConfiguration>>, const boost::json::value& value);

// The nested records under "browsertime" and "chrome": a fresh default record
// with the keys present read into it; the value must be an object.
BrowsertimeConfiguration tag_invoke(boost::json::value_to_tag<BrowsertimeConfiguration>,
                                    const boost::json::value& value);
BrowsertimeChromeConfiguration tag_invoke(boost::json::value_to_tag<BrowsertimeChromeConfiguration>,
                                          const boost::json::value& value);

}  // namespace tervane::measurement_library
