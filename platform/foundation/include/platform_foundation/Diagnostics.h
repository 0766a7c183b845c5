#pragma once

// Where the stand-ins report misuse that the platform would have crashed or
// logged on (a reply sent twice, a work item that threw, a refused peer). One
// line each, by default on standard error: standard output belongs to the
// host's own console lines. Thread-safe: no stand-in holds a lock of its own
// while it reports; the sink runs under this unit's lock, so never twice at
// once, and must not report itself.

#include <functional>
#include <string_view>

namespace tervane::platform::foundation {

using ProblemSink = std::function<void(std::string_view line)>;

void reportProblem(std::string_view line);

// Replaces the sink (nullptr restores standard error); returns the previous one.
ProblemSink setProblemSink(ProblemSink sink);

}  // namespace tervane::platform::foundation
