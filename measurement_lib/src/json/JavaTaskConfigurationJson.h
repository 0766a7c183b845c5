#pragma once

// The parameter text of the older Java client's bundle: it writes every
// configuration with the JSON mapping, so it lives with the mapping rather
// than with the configuration classes.

#include <string>

#include "tasks/EngineTaskConfigurations.h"

namespace tervane::measurement_library {

// The client's parameter list, ready to stand as one word of its command
// line: '[{"params":<base keys of one configuration>,"token":"<clientToken>"},...]',
// quoted for both shell passes, so that the client receives that JSON text
// unchanged whatever the values hold. Empty for an empty bundle.
std::string getParameterStringRepresentation(const JavaTaskConfiguration& bundle);

// The JSON list itself, not quoted for a shell, with `token` in place of
// clientToken (a stand-in such as "***" gives a text that may be logged).
// Empty for an empty bundle.
std::string getParameterList(const JavaTaskConfiguration& bundle, const std::string& token);

}  // namespace tervane::measurement_library
