// The rule of the speed test's progress lines off a terminal, which both programs use.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PhaseLines.h"

namespace {

using tervane::cli::PhaseLines;

// One step of a case: a record (phase and line), a flush, or a flush with a line of its own.
struct Step {
    enum Kind { Record, Flush, FlushAs, Finish } kind;
    std::string phase;
    std::string line;
};
Step rec(std::string phase, std::string line) { return {Step::Record, std::move(phase), std::move(line)}; }
Step flush() { return {Step::Flush, {}, {}}; }
Step flushAs(std::string line) { return {Step::FlushAs, {}, std::move(line)}; }
// The run's end with its failed phases, comma-separated in `failed`.
Step finish(std::string failed) { return {Step::Finish, std::move(failed), {}}; }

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
        {"a failed last phase is shown as failed, whatever its last record said",
         {rec("download", "down 100%"), rec("upload", "up 100%  down 5 Mbit/s"), finish("rtt,upload"), finish("upload")},
         {"down 100%", "upload failed"}},
        {"a phase that did not fail keeps its line at the end", {rec("upload", "up 100%"), finish("download")},
         {"up 100%"}},
        {"a failed phase whose line went out already is not written again",
         {rec("upload", "up 100%"), flush(), finish("upload")}, {"up 100%"}},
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
                case Step::Finish: {
                    std::vector<std::string> failed;
                    for (std::size_t at = 0; at < step.phase.size();) {
                        const auto comma = std::min(step.phase.find(',', at), step.phase.size());
                        failed.push_back(step.phase.substr(at, comma - at));
                        at = comma + 1;
                    }
                    lines.finish(failed, [](const std::string& phase) { return phase + " failed"; });
                    break;
                }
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

// A line shows its own phase's figure: kept through the phase's records without one, never
// carried into another phase.
TEST(PhaseLines, ALineShowsTheFigureOfItsOwnPhaseOnly) {
    tervane::cli::PhaseFigure figure;
    EXPECT_EQ(figure.take("rtt", std::nullopt), std::nullopt);
    EXPECT_EQ(figure.take("rtt", 1.5), 1.5);
    EXPECT_EQ(figure.take("rtt", std::nullopt), 1.5);
    EXPECT_EQ(figure.take("rtt", 2.5), 2.5);
    EXPECT_EQ(figure.take("download", std::nullopt), std::nullopt);
    EXPECT_EQ(figure.take("download", 0.0), 0.0);
    EXPECT_EQ(figure.take("upload", std::nullopt), std::nullopt);
    EXPECT_EQ(figure.take("download", std::nullopt), std::nullopt);
}

// A phase measured to its end only when one of its records stood at the phase's end with a
// figure of its own: the record that closes a run with failed phases stands there too, without
// one, after the phase's figures or after its own end.
TEST(PhaseLines, APhaseCompletedOnlyWithAFigureAtItsEnd) {
    struct Record {
        const char* phase;
        std::optional<double> figure;
        bool atItsEnd;
    };
    struct Case {
        const char* name;
        std::vector<Record> records;
        bool completed;
    };
    const Case cases[] = {
        {"its end with its figure", {{"upload", 5.0, false}, {"upload", 6.0, true}}, true},
        {"the closing record after its end keeps it completed",
         {{"upload", 6.0, true}, {"upload", std::nullopt, true}}, true},
        {"figures, then the closing record: it failed", {{"upload", 5.0, false}, {"upload", std::nullopt, true}},
         false},
        {"no figure at all", {{"upload", std::nullopt, false}, {"upload", std::nullopt, true}}, false},
        {"the end of an earlier phase does not count", {{"download", 6.0, true}, {"upload", std::nullopt, true}},
         false},
        {"a phase again after another one starts anew",
         {{"upload", 6.0, true}, {"init", std::nullopt, false}, {"upload", 5.0, false}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tervane::cli::PhaseFigure figure;
        for (const auto& record : c.records) figure.take(record.phase, record.figure, record.atItsEnd);
        EXPECT_EQ(figure.completed(), c.completed);
    }
}

}  // namespace
