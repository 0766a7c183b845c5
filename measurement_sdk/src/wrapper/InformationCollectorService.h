#pragma once

// The information collector as the host sees it: live device facts once a
// second as platform dictionaries, and the agent's public addresses as one
// ready-made JSON message for the user interface.
//
// A sample's dictionary holds, in this order and each only when the sample
// has the value: "cpu_usage", "ram_usage" (Float, fractions), "network_type_id"
// (Int32: 98 LAN, 99 WLAN, 105 CELLULAR), "rx_bytes", "tx_bytes" (UInt64),
// "network_message_provider_name", "signal_message_technology_name" (strings).
//
// Threads: start, stop and requestAgentIpUsingIpv4 from the host's background
// queue; the block runs on the sampler's thread, once a second, never two at
// a time; stop blocks until that thread has ended (up to one period);
// requestAgentIpUsingIpv4 blocks for up to 10 s per echo.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform_foundation/String.h"
#include "platform_foundation/Value.h"

namespace tervane::measurement_library {
struct InformationCallback;
}
namespace tervane::measurement_sdk {
class InformationCollectorService;
}

namespace tervane::wrapper {

class InformationCollectorService : public std::enable_shared_from_this<InformationCollectorService> {
public:
    using String = platform::foundation::String;
    using Block = std::function<void(const platform::foundation::Map&)>;

    // alloc/init: the wrapper with its own service.
    static std::shared_ptr<InformationCollectorService> create();
    ~InformationCollectorService();
    InformationCollectorService(const InformationCollectorService&) = delete;
    InformationCollectorService& operator=(const InformationCollectorService&) = delete;

    // start: — a start while sampling runs keeps the first block. Destroying
    // the wrapper stops the sampling (and waits for its thread).
    void start(Block block);
    void stop();

    // requestAgentIpUsingIpv4:andIpv6: — nil addresses are not asked; the
    // empty string when neither is given.
    String requestAgentIpUsingIpv4(const String& ipv4EchoUrl, const String& ipv6EchoUrl);

    // The dictionary of one sample.
    static platform::foundation::Map sampleDictionary(const measurement_library::InformationCallback& sample);
    // {"type":"IP_MESSAGE","message":{"ipStatus":{...}}} with the entries in
    // key order, keys and values escaped as JSON strings, an empty value as
    // null; the empty string for an empty map.
    static std::string addressMessage(const std::map<std::string, std::string>& addresses);

private:
    InformationCollectorService();

    std::shared_ptr<measurement_sdk::InformationCollectorService> _wrappedInformationCollectorService;
};

}  // namespace tervane::wrapper
