#include "json/IpResponseJson.h"

#include "helper/BoostJsonHelper.h"

namespace tervane::measurement_library {

IpResponse tag_invoke(boost::json::value_to_tag<IpResponse>, const boost::json::value& value) {
    return readDescribed<IpResponse>(value);
}

}  // namespace tervane::measurement_library
