#include "tasks/EngineTaskConfigurations.h"
#include "tasks/QosTaskConfigurations.h"

namespace tervane::measurement_library {

// Out-of-line destructors anchor each class's vtable in one object file.
DnsTaskConfiguration::~DnsTaskConfiguration() = default;
TcpTaskConfiguration::~TcpTaskConfiguration() = default;
UdpTaskConfiguration::~UdpTaskConfiguration() = default;
SipTaskConfiguration::~SipTaskConfiguration() = default;
NonTransparentProxyTaskConfiguration::~NonTransparentProxyTaskConfiguration() = default;
VoipTaskConfiguration::~VoipTaskConfiguration() = default;
TracerouteTaskConfiguration::~TracerouteTaskConfiguration() = default;
HttpProxyTaskConfiguration::~HttpProxyTaskConfiguration() = default;

VylTaskConfiguration::~VylTaskConfiguration() = default;
MeasurementKitTaskConfiguration::~MeasurementKitTaskConfiguration() = default;
CommandLineTaskConfiguration::~CommandLineTaskConfiguration() = default;
OoklaSpeedtestCliTaskConfiguration::~OoklaSpeedtestCliTaskConfiguration() = default;
ProgramTaskConfiguration::~ProgramTaskConfiguration() = default;
KwivTaskConfiguration::~KwivTaskConfiguration() = default;
BrowsertimeTaskConfiguration::~BrowsertimeTaskConfiguration() = default;
EmailTaskConfiguration::~EmailTaskConfiguration() = default;
MulticastRtpTaskConfiguration::~MulticastRtpTaskConfiguration() = default;
SeleniumBrowserTaskConfiguration::~SeleniumBrowserTaskConfiguration() = default;
VoipPjsipTaskConfiguration::~VoipPjsipTaskConfiguration() = default;
JavaTaskConfiguration::~JavaTaskConfiguration() = default;

}  // namespace tervane::measurement_library
