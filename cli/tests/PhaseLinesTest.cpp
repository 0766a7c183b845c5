// The rule of the speed test's progress lines off a terminal, which both programs use.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PhaseLines.h"

namespace {

// One step of a case: a record (phase and line), a flush, or a flush with a line of its own.
struct Step {
    enum Kind { Record, Flush, FlushAs } kind;
    std::string phase;
    std::string line;
};
Step rec(std::string phase, std::string line) { return {Step::Record, std::move(phase), std::move(line)}; }
Step flush() { return {Step::Flush, {}, {}}; }
Step flushAs(std::string line) { return {Step::FlushAs, {}, std::move(line)}; }

TEST(PhaseLines, OneLinePerPhaseWithItsLastRecord) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"each phase's last record, once the next phase begins or the run ends",
         {rec("rtt", "rtt 10%"), rec("rtt", "rtt 100%"), rec("download", "down 50%"), rec("download", "down 100%"),
          flush()},
         {"rtt 100%", "down 100%"}},
        {"nothing before the run ends writes nothing", {flush()}, {}},
        {"a flush with nothing waiting writes nothing", {rec("rtt", "rtt 100%"), flush(), flush()}, {"rtt 100%"}},
        {"a line of the program's own takes the phase's line out first; its later records make one again",
         {rec("download", "down 20%"), flush(), rec("download", "down 60%"), rec("download", "down 100%"),
          rec("upload", "up 100%"), flush()},
         {"down 20%", "down 100%", "up 100%"}},
        {"a phase again after another one has a line again",
         {rec("init", "init 1"), rec("upload", "up 100%"), rec("init", "init 2"), flush()},
         {"init 1", "up 100%", "init 2"}},
        {"the last line in a text of the caller's",
         {rec("rtt", "rtt 100%"), rec("upload", "up 80%"), flushAs("upload failed"), flushAs("never")},
         {"rtt 100%", "upload failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> written;
        PhaseLines lines([&written](const std::string& line) { written.push_back(line); });
        for (const auto& step : c.steps) {
            switch (step.kind) {
                case Step::Record: lines.record(step.phase, step.line); break;
                case Step::Flush: lines.flush(); break;
                case Step::FlushAs: lines.flushAs(step.line); break;
            }
        }
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(lines.waiting(), "");
    }
}

TEST(PhaseLines, TheWaitingPhaseIsKnown) {
    std::vector<std::string> written;
    PhaseLines lines([&written](const std::string& line) { written.push_back(line); });
    EXPECT_EQ(lines.waiting(), "");
    lines.record("download", "down 10%");
    EXPECT_EQ(lines.waiting(), "download");
    lines.record("upload", "up 10%");
    EXPECT_EQ(lines.waiting(), "upload");
    EXPECT_EQ(written, std::vector<std::string>{"down 10%"});
}

}  // namespace
