#pragma once

// The host's console lines on standard output. Lines come from the main
// thread and from background threads at once; each is written whole and
// flushed, so that lines never interleave and a reader of the output sees
// each one as it is written. Any thread.

#include <string_view>

namespace tervane::host {

void consoleLine(std::string_view line);

}  // namespace tervane::host
