// The LD_PRELOAD allocation counter against a program whose allocations are known: the
// difference of a run with N calls of each function and a run with none is N for each, whether
// the counts are written at exit or on a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/TempDir.h"

namespace {

std::map<std::string, long> run_probe(const std::string& dump, int calls, bool by_signal) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("LD_PRELOAD", ALLOC_COUNTER_LIBRARY, 1);
        setenv("VYL_ALLOC_COUNT_FILE", dump.c_str(), 1);
        const std::string sig = std::to_string(SIGUSR1);
        setenv("VYL_ALLOC_COUNT_SIGNAL", sig.c_str(), 1);
        const std::string count = std::to_string(calls);
        if (by_signal) {
            execl(ALLOC_COUNTER_PROBE, ALLOC_COUNTER_PROBE, count.c_str(), "signal", sig.c_str(), nullptr);
        } else {
            execl(ALLOC_COUNTER_PROBE, ALLOC_COUNTER_PROBE, count.c_str(), nullptr);
        }
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
    std::ifstream in(dump);
    std::string line;
    std::getline(in, line);
    // {"malloc": 12, "calloc": 3, ...}
    std::map<std::string, long> counts;
    for (char& c : line) {
        if (c == '{' || c == '}' || c == '"' || c == ',' || c == ':') c = ' ';
    }
    std::istringstream fields(line);
    std::string name;
    long value = 0;
    while (fields >> name >> value) counts[name] = value;
    return counts;
}

struct Case {
    const char* name;
    bool by_signal;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class AllocCounterTest : public ::testing::TestWithParam<Case> {};

TEST_P(AllocCounterTest, CountsEachCallOfTheKnownProgram) {
    tervane::testing::TempDir dir;
    constexpr int calls = 100;
    const auto none = run_probe(dir.str() + "/none.json", 0, GetParam().by_signal);
    const auto some = run_probe(dir.str() + "/some.json", calls, GetParam().by_signal);
    ASSERT_FALSE(none.empty()) << "no counts written";
    ASSERT_FALSE(some.empty()) << "no counts written";
    // operator new allocates through malloc: each new is one more malloc.
    const std::vector<std::pair<std::string, long>> expected = {
        {"malloc", 2 * calls},         {"calloc", calls},   {"realloc", calls}, {"aligned_alloc", calls},
        {"posix_memalign", calls},     {"memalign", calls}, {"new", calls},     {"total", 7 * calls},
    };
    for (const auto& [name, difference] : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(some.count(name) && none.count(name));
        EXPECT_EQ(some.at(name) - none.at(name), difference);
    }
}

INSTANTIATE_TEST_SUITE_P(Dumps, AllocCounterTest,
                         ::testing::Values(Case{"AtExit", false}, Case{"OnSignal", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
