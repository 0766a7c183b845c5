#pragma once

// Test support: fake external programs. A FakeProgram is a POSIX sh script,
// written by the test into a folder of its own, that records every call (its
// arguments and its standard input) and then runs the shell body the test
// gives it (print fixture output, exit with a code, sleep, leave a child
// behind).
//
// The command runner takes the environment of its children once, at its
// first command, so a test program that wants its fakes found on the search
// path sets that path up before any test runs: FakeProgramSearchPath, a
// GoogleTest environment, makes one folder for the whole test program and
// puts it on PATH; tests write their fakes into it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace tervane::testing {

// `text` as one single-quoted word of a POSIX shell.
inline std::string shellWord(const std::string& text) {
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    word += '\'';
    return word;
}

inline std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

inline void writeWholeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << content;
    if (!stream) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

class FakeProgram {
public:
    struct Call {
        std::vector<std::string> arguments;  // without the program's own name
        std::string input;                   // all of its standard input
    };

    // Writes `directory`/`name`, replacing a fake of that name and its
    // calls. In `body`, "$@" still holds the arguments and "$call" names the
    // folder of this call's record, where the body may leave files of its own.
    FakeProgram(const std::filesystem::path& directory, const std::string& name, const std::string& body = "")
        : path_(directory / name), calls_(directory / (name + ".calls")) {
        std::filesystem::remove_all(calls_);
        std::filesystem::remove(path_);
        std::filesystem::create_directories(calls_);
        std::ostringstream script;
        script << "#!/bin/sh\n"
               << "# Fake " << name << " of a test: records this call, then runs the test's body.\n"
               << "call=" << shellWord(calls_.string()) << "/$(date +%s%N).$$\n"
               << "mkdir \"$call\" || exit 99\n"
               << "for argument in \"$@\"; do printf '%s\\000' \"$argument\"; done > \"$call/arguments\"\n"
               << "cat > \"$call/input\"\n"
               << body << "\n";
        writeWholeFile(path_, script.str());
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }

    // The fake and its calls are gone, so that a later test finds no such program.
    ~FakeProgram() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        std::filesystem::remove_all(calls_, ignored);
    }
    FakeProgram(const FakeProgram&) = delete;
    FakeProgram& operator=(const FakeProgram&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The record folders of the calls so far, in the order they started.
    std::vector<std::filesystem::path> callFolders() const {
        std::vector<std::filesystem::path> folders;
        for (const auto& entry : std::filesystem::directory_iterator(calls_)) {
            folders.push_back(entry.path());
        }
        std::sort(folders.begin(), folders.end());
        return folders;
    }

    // Every call so far, in the order they started.
    std::vector<Call> calls() const {
        std::vector<Call> calls;
        for (const auto& folder : callFolders()) {
            Call call;
            const std::string arguments = readWholeFile(folder / "arguments");
            std::string::size_type start = 0;
            for (auto end = arguments.find('\0'); end != std::string::npos; end = arguments.find('\0', start)) {
                call.arguments.push_back(arguments.substr(start, end - start));
                start = end + 1;
            }
            call.input = readWholeFile(folder / "input");
            calls.push_back(std::move(call));
        }
        return calls;
    }

    // The only call; throws unless there was exactly one.
    Call onlyCall() const {
        auto all = calls();
        if (all.size() != 1) {
            throw std::runtime_error(path_.filename().string() + " was called " + std::to_string(all.size()) +
                                     " times");
        }
        return all.front();
    }

private:
    std::filesystem::path path_;
    std::filesystem::path calls_;
};

// Puts `directory` first on PATH (or makes PATH only `directory` with
// `replace`) and restores the old value. Only for a test's main thread while
// no other thread of it reads the environment.
class ScopedSearchPath {
public:
    explicit ScopedSearchPath(const std::filesystem::path& directory, bool replace = false) {
        if (const char* old = std::getenv("PATH")) {
            previous_ = old;
        }
        std::string path = directory.string();
        if (!replace && previous_) {
            path += ':' + *previous_;
        }
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedSearchPath() {
        if (previous_) {
            ::setenv("PATH", previous_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    ScopedSearchPath(const ScopedSearchPath&) = delete;
    ScopedSearchPath& operator=(const ScopedSearchPath&) = delete;

private:
    std::optional<std::string> previous_;
};

// One folder of fake programs for a whole test program, on PATH from before
// the first test. With `alone` the folder is the whole search path, holding
// links to `systemTools` (found on the old search path) beside the fakes, so
// that a program the test has not faked is not found at all.
class FakeProgramSearchPath : public ::testing::Environment {
public:
    explicit FakeProgramSearchPath(std::vector<std::string> systemTools = {}, bool alone = false)
        : systemTools_(std::move(systemTools)), alone_(alone) {}

    void SetUp() override {
        folder_.emplace("vyl-fake-bin-");
        const char* old = std::getenv("PATH");
        const std::string oldPath = old ? old : "/usr/bin:/bin";
        for (const std::string& tool : systemTools_) {
            std::stringstream directories(oldPath);
            std::string directory;
            while (std::getline(directories, directory, ':')) {
                const std::filesystem::path candidate = std::filesystem::path(directory) / tool;
                if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) {
                    std::filesystem::create_symlink(candidate, folder_->path() / tool);
                    break;
                }
            }
        }
        path_.emplace(folder_->path(), alone_);
        directory_() = folder_->path();
    }
    void TearDown() override {
        path_.reset();
        folder_.reset();
        directory_().clear();
    }

    // The folder; empty before SetUp.
    static std::filesystem::path directory() { return directory_(); }

private:
    static std::filesystem::path& directory_() {
        static std::filesystem::path path;
        return path;
    }

    std::vector<std::string> systemTools_;
    bool alone_;
    std::optional<TempDir> folder_;
    std::optional<ScopedSearchPath> path_;
};

// Sets (or, without a value, removes) one environment variable of the test
// process and restores it; the same care as for ScopedSearchPath.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            previous_ = old;
        }
        set(value);
    }
    ~ScopedEnvironmentVariable() { set(previous_); }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace tervane::testing
