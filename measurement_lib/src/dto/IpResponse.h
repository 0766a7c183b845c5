#pragma once

#include <boost/describe/class.hpp>

#include <string>

namespace tervane::measurement_library {

// The payload of an IP echo's answer: the address from which the request
// reached the echo, as the echo sees it.
class IpResponse {
public:
    IpResponse() = default;
    IpResponse(const IpResponse&) = default;
    IpResponse(IpResponse&&) = default;
    IpResponse& operator=(const IpResponse&) = default;
    IpResponse& operator=(IpResponse&&) = default;
    virtual ~IpResponse();

    std::string ip_address;
    std::string ip_version;
};

BOOST_DESCRIBE_STRUCT(IpResponse, (), (ip_address, ip_version))

}  // namespace tervane::measurement_library
