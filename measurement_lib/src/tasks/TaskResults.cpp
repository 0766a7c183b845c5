// Out-of-line destructors: one home for each result class's vtable.

#include "tasks/EngineTaskResults.h"
#include "tasks/FurtherTaskResults.h"
#include "tasks/QosTaskResults.h"

namespace tervane::measurement_library {

TcpTaskResult::~TcpTaskResult() = default;
UdpTaskResult::~UdpTaskResult() = default;
SipTaskResult::~SipTaskResult() = default;
NonTransparentProxyTaskResult::~NonTransparentProxyTaskResult() = default;
VoipTaskResult::~VoipTaskResult() = default;
DnsTaskResult::~DnsTaskResult() = default;
TracerouteTaskResult::~TracerouteTaskResult() = default;
HttpProxyTaskResult::~HttpProxyTaskResult() = default;

ProgramTaskResult::~ProgramTaskResult() = default;
BaseMeasurementKitResult::~BaseMeasurementKitResult() = default;
CommandLineTaskResult::~CommandLineTaskResult() = default;
OoklaSpeedtestEmbeddedTaskResult::~OoklaSpeedtestEmbeddedTaskResult() = default;
OoklaSpeedtestCliTaskResult::~OoklaSpeedtestCliTaskResult() = default;
JavaTaskResult::~JavaTaskResult() = default;

NativeVylTaskResult::~NativeVylTaskResult() = default;
KwivTaskResult::~KwivTaskResult() = default;
BrowsertimeTaskResult::~BrowsertimeTaskResult() = default;
SeleniumBrowserTaskResult::~SeleniumBrowserTaskResult() = default;
EmailTaskResult::~EmailTaskResult() = default;
MulticastRtpTaskResult::~MulticastRtpTaskResult() = default;
VoipPjsipTaskResult::~VoipPjsipTaskResult() = default;

}  // namespace tervane::measurement_library
