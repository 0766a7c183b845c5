#pragma once

#include <boost/describe/class.hpp>

#include <string>

namespace tervane::measurement_library {

// Base of every payload sent to the controller. Each payload names its own
// type when it is constructed; a payload's writer puts "deserialize_type" first.
class BasicRequest {
public:
    BasicRequest() = default;
    explicit BasicRequest(std::string deserializeType);
    BasicRequest(const BasicRequest&) = default;
    BasicRequest(BasicRequest&&) = default;
    BasicRequest& operator=(const BasicRequest&) = default;
    BasicRequest& operator=(BasicRequest&&) = default;
    virtual ~BasicRequest();

    std::string deserialize_type;
};

BOOST_DESCRIBE_STRUCT(BasicRequest, (), (deserialize_type))

}  // namespace tervane::measurement_library
