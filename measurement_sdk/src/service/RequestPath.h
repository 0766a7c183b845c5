#pragma once

// The path of a REST call of the facade: the controller's base address, the
// call's static path, and the values that go into that path. Identifiers of
// agents and measurements are taken only as UUID text, so that a value the
// user interface passes can never change which resource is asked (no "/..",
// no "?", no "#"); any other value placed in a path is percent-encoded.
//
// Stateless; any thread.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tervane::measurement_library {
class RequestService;
}

namespace tervane::measurement_sdk {

// A path value that was refused; the call sends no request.
class InvalidPathParameter : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class RequestPath {
public:
    // Canonical UUID text: 8-4-4-4-12 hexadecimal digits, either letter case.
    static bool isUuid(std::string_view text);

    // Every byte outside RFC 3986's unreserved set (letters, digits, "-", ".",
    // "_", "~") as %XX with upper-case digits.
    static std::string encodeSegment(std::string_view value);

    // The address with its first "{agentUuid}" and then its first
    // "{measurementUuid}" filled with the given identifiers; an identifier
    // that is not given leaves its placeholder. Throws InvalidPathParameter
    // ("agent identifier is not a UUID", "measurement identifier is not a
    // UUID") for a given identifier that is not UUID text.
    static std::string placeIdentifiers(const measurement_library::RequestService& requestService,
                                        const std::string& url, const std::optional<std::string>& agentUuid,
                                        const std::optional<std::string>& measurementUuid);
};

}  // namespace tervane::measurement_sdk
