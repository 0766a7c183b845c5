#pragma once

// The addresses of one measurement stream and the server's result text for it.

#include <cstdint>

#include "platform_foundation/String.h"
#include "wrapper/Property.h"

namespace tervane::wrapper {

class ConnectionStreamInfoParameter {
    using String = platform::foundation::String;

    VYL_WRAPPER_PROPERTY(String, localIp, setLocalIp);
    VYL_WRAPPER_PROPERTY(std::uint16_t, localPort, setLocalPort);
    VYL_WRAPPER_PROPERTY(String, remoteIp, setRemoteIp);
    VYL_WRAPPER_PROPERTY(std::uint16_t, remotePort, setRemotePort);
    // nil unless the server sent a non-empty text for this stream.
    VYL_WRAPPER_PROPERTY(String, serverResultString, setServerResultString);
};

}  // namespace tervane::wrapper
