#include "platform_foundation/Diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tervane::platform::foundation {

namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

ProblemSink& sink() {
    static ProblemSink s;
    return s;
}

}  // namespace

void reportProblem(std::string_view line) {
    std::lock_guard lock(sinkMutex());
    if (sink()) {
        sink()(line);
        return;
    }
    std::string text(line);
    text += '\n';
    std::fputs(text.c_str(), stderr);
}

ProblemSink setProblemSink(ProblemSink replacement) {
    std::lock_guard lock(sinkMutex());
    ProblemSink previous = std::move(sink());
    sink() = std::move(replacement);
    return previous;
}

}  // namespace tervane::platform::foundation
