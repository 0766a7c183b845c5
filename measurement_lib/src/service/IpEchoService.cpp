#include "service/IpEchoService.h"

#include <Poco/Net/IPAddress.h>

#include <memory>
#include <optional>
#include <string>

#include "dto/ApiResponse.h"
#include "dto/IpResponse.h"
#include "dto/NoRequestBody.h"
#include "json/EnvelopeJson.h"
#include "json/IpResponseJson.h"
#include "service/RequestService.h"
#include "service/RequestServiceJson.h"
#include "service/SystemInformationService.h"

namespace tervane::measurement_library {

namespace {

constexpr unsigned long ipEchoTimeoutMs = 10000;

// The address the echo reports, possibly empty; nothing when it gave no
// answer that reads as an echo answer. The status code is not looked at.
std::optional<std::string> askEcho(const std::string& address) {
    auto answer = RequestService::get().performRequest<NoRequestBody, std::unique_ptr<ApiResponse<IpResponse>>>(
        address + SystemInformationService::IP_REQUEST_PATH, "GET", NoRequestBody{}, std::nullopt, ipEchoTimeoutMs);
    if (!answer || !std::get<1>(*answer)) {
        return std::nullopt;
    }
    return std::get<1>(*answer)->data.ip_address;
}

// Addresses compare as addresses, so that "0:0:0:0:0:0:0:1" equals "::1";
// text that is no address compares as text.
bool sameAddress(const std::string& reported, const std::string& local) {
    Poco::Net::IPAddress a;
    Poco::Net::IPAddress b;
    if (Poco::Net::IPAddress::tryParse(reported, a) && Poco::Net::IPAddress::tryParse(local, b)) {
        return a == b;
    }
    return reported == local;
}

void classifyFamily(std::map<std::string, std::string>& addresses, const std::optional<std::string>& echoAddress,
                    const std::string& familyKey, const std::string& addressKey) {
    if (!echoAddress) {
        return;
    }
    const std::optional<std::string> reported = askEcho(*echoAddress);
    if (!reported || reported->empty()) {
        addresses.emplace(familyKey, SystemInformationService::KEY_UNKNOW);
        return;
    }
    // Read right after the request, on this thread: the address this request went out from.
    const bool isPublic = sameAddress(*reported, RequestService::localIp);
    addresses.emplace(addressKey, *reported);
    addresses.emplace(familyKey, isPublic ? SystemInformationService::KEY_PUBLIC : SystemInformationService::KEY_NAT);
}

}  // namespace

std::optional<std::string> IpEchoService::getPublicIpAddress(std::string baseAddress) {
    return askEcho(baseAddress);
}

std::map<std::string, std::string> IpEchoService::requestAgentIp(std::optional<std::string> ipv4EchoAddress,
                                                                 std::optional<std::string> ipv6EchoAddress) {
    std::map<std::string, std::string> addresses;
    using Keys = SystemInformationService;
    classifyFamily(addresses, ipv4EchoAddress, Keys::KEY_IPV4, Keys::KEY_IPV4_IP);
    classifyFamily(addresses, ipv6EchoAddress, Keys::KEY_IPV6, Keys::KEY_IPV6_IP);
    return addresses;
}

}  // namespace tervane::measurement_library
