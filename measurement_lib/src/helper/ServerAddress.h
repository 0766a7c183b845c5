#pragma once

// The addresses of servers that come from outside (a control document, a
// registration answer, a start request, the command line) are checked before
// any request goes to them. Stateless; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace tervane::measurement_library {

class ServerAddress {
public:
    // Why `address` cannot be the address of a server, or empty when it can:
    // it must be an "http" or "https" URL (either case) with a host, a port
    // it names from 1 to 65535 (the refusal names the port), and must
    // hold no control character, blank or DEL anywhere. A line break in an
    // address that becomes a request target would end the request line and
    // start headers, or a whole second request, of the sender's choosing.
    static std::optional<std::string> refusal(std::string_view address);
};

}  // namespace tervane::measurement_library
