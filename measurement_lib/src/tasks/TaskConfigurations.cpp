#include "tasks/EngineTaskConfigurations.h"
#include "tasks/QosTaskConfigurations.h"

#include <mutex>
#include <utility>

namespace tervane::measurement_library {

// Out-of-line destructors anchor each class's vtable in one object file; the
// copy is member by member (the bundle of the older Java client copies its
// plain pointers, which belong to the run).
#define VYL_CONFIGURATION_CLASS(Class)                                                              \
    Class::~Class() = default;                                                                      \
    std::unique_ptr<TaskConfiguration> Class::clone() const { return std::make_unique<Class>(*this); }

VYL_CONFIGURATION_CLASS(DnsTaskConfiguration)
VYL_CONFIGURATION_CLASS(TcpTaskConfiguration)
VYL_CONFIGURATION_CLASS(UdpTaskConfiguration)
VYL_CONFIGURATION_CLASS(SipTaskConfiguration)
VYL_CONFIGURATION_CLASS(NonTransparentProxyTaskConfiguration)
VYL_CONFIGURATION_CLASS(VoipTaskConfiguration)
VYL_CONFIGURATION_CLASS(TracerouteTaskConfiguration)
VYL_CONFIGURATION_CLASS(HttpProxyTaskConfiguration)

VYL_CONFIGURATION_CLASS(VylTaskConfiguration)
VYL_CONFIGURATION_CLASS(MeasurementKitTaskConfiguration)
VYL_CONFIGURATION_CLASS(CommandLineTaskConfiguration)
VYL_CONFIGURATION_CLASS(OoklaSpeedtestCliTaskConfiguration)
VYL_CONFIGURATION_CLASS(ProgramTaskConfiguration)
VYL_CONFIGURATION_CLASS(KwivTaskConfiguration)
VYL_CONFIGURATION_CLASS(BrowsertimeTaskConfiguration)
VYL_CONFIGURATION_CLASS(EmailTaskConfiguration)
VYL_CONFIGURATION_CLASS(MulticastRtpTaskConfiguration)
VYL_CONFIGURATION_CLASS(SeleniumBrowserTaskConfiguration)
VYL_CONFIGURATION_CLASS(VoipPjsipTaskConfiguration)
VYL_CONFIGURATION_CLASS(JavaTaskConfiguration)

#undef VYL_CONFIGURATION_CLASS

namespace {

struct ClientTokenSlot {
    std::mutex mutex;
    std::string token;
};

ClientTokenSlot& clientTokenSlot() {
    static ClientTokenSlot slot;
    return slot;
}

}  // namespace

void JavaTaskConfiguration::setClientToken(std::string token) {
    auto& slot = clientTokenSlot();
    std::lock_guard lock(slot.mutex);
    slot.token = std::move(token);
}

std::string JavaTaskConfiguration::clientToken() {
    auto& slot = clientTokenSlot();
    std::lock_guard lock(slot.mutex);
    return slot.token;
}

}  // namespace tervane::measurement_library
