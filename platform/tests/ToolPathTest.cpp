#include "ToolPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tervane::platform::childEnvironment;
using tervane::platform::findOnSearchPath;
using tervane::platform::searchPath;
using tervane::platform::toolDirectory;

// Sets or clears VYL_PLATFORM_BIN for one test and puts the old value back.
class PlatformBinOverride {
public:
    explicit PlatformBinOverride(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("VYL_PLATFORM_BIN")) {
            old_ = old;
        }
        if (value) {
            ::setenv("VYL_PLATFORM_BIN", value->c_str(), 1);
        } else {
            ::unsetenv("VYL_PLATFORM_BIN");
        }
    }
    ~PlatformBinOverride() {
        if (old_) {
            ::setenv("VYL_PLATFORM_BIN", old_->c_str(), 1);
        } else {
            ::unsetenv("VYL_PLATFORM_BIN");
        }
    }

private:
    std::optional<std::string> old_;
};

using TemporaryDirectory = tervane::testing::TempDir;

void writeFile(const fs::path& path, const std::string& content, fs::perms permissions) {
    std::ofstream(path) << content;
    fs::permissions(path, permissions);
}

TEST(ToolPath, ToolDirectoryIsTheBuildCopyUnlessTheEnvironmentNamesOne) {
    {
        PlatformBinOverride unset(std::nullopt);
        const fs::path directory = toolDirectory();
        for (const char* tool : {"sw_vers", "system_profiler", "ioreg"}) {
            SCOPED_TRACE(tool);
            EXPECT_EQ(::access((directory / tool).c_str(), X_OK), 0) << directory / tool;
        }
    }
    {
        PlatformBinOverride set(std::string("/somewhere/else"));
        EXPECT_EQ(toolDirectory(), "/somewhere/else");
    }
    {
        // An empty value is no directory; the build copy stays in use.
        PlatformBinOverride empty(std::string(""));
        EXPECT_NE(toolDirectory(), "");
    }
}

TEST(ToolPath, ChildEnvironmentPutsTheToolDirectoryFirstAndKeepsTheRest) {
    PlatformBinOverride set(std::string("/tools"));
    struct Case {
        const char* name;
        std::vector<std::string> base;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"inherited path", {"HOME=/root", "PATH=/usr/bin:/bin", "LANG=C"}, {"HOME=/root", "LANG=C", "PATH=/tools:/usr/bin:/bin"}},
        {"first of repeated paths wins", {"PATH=/a", "PATH=/b"}, {"PATH=/tools:/a"}},
        {"entries that merely start like PATH stay", {"PATHX=1", "MYPATH=2", "PATH=/p"}, {"PATHX=1", "MYPATH=2", "PATH=/tools:/p"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(childEnvironment(c.base), c.expected);
    }

    // Without PATH the system's default search path follows the tools.
    const auto withoutPath = childEnvironment(std::vector<std::string>{"HOME=/root"});
    ASSERT_EQ(withoutPath.size(), 2U);
    EXPECT_EQ(withoutPath[0], "HOME=/root");
    EXPECT_EQ(withoutPath[1].rfind("PATH=/tools:", 0), 0U) << withoutPath[1];
    EXPECT_NE(withoutPath[1].find("/bin"), std::string::npos) << withoutPath[1];
    EXPECT_EQ(searchPath(withoutPath), withoutPath[1].substr(5));
}

TEST(ToolPath, ChildEnvironmentOfTheProcessCarriesItsVariables) {
    PlatformBinOverride set(std::string("/tools"));
    ::setenv("TOOLPATH_TEST_MARKER", "present", 1);
    const auto environment = childEnvironment();
    ::unsetenv("TOOLPATH_TEST_MARKER");
    EXPECT_NE(std::find(environment.begin(), environment.end(), "TOOLPATH_TEST_MARKER=present"), environment.end());
    EXPECT_EQ(searchPath(environment).rfind("/tools:", 0), 0U);
}

TEST(ToolPath, FindOnSearchPathTakesTheFirstExecutableRegularFile) {
    TemporaryDirectory temporary;
    const fs::path first = temporary.path() / "first";
    const fs::path second = temporary.path() / "second";
    const fs::path third = temporary.path() / "third";
    for (const auto& directory : {first, second, third}) {
        fs::create_directory(directory);
    }
    writeFile(first / "tool", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);  // not executable
    fs::create_directory(second / "tool");                                                      // a directory
    writeFile(third / "tool", "#!/bin/sh\n", fs::perms::owner_all);

    const std::string path = first.string() + ":" + second.string() + ":" + third.string();
    EXPECT_EQ(findOnSearchPath("tool", path), (third / "tool").string());
    EXPECT_EQ(findOnSearchPath("missing", path), std::nullopt);
    EXPECT_EQ(findOnSearchPath("third/tool", temporary.path().string()), std::nullopt);
    EXPECT_EQ(findOnSearchPath("", path), std::nullopt);
    EXPECT_TRUE(findOnSearchPath("sh", "/nonexistent::/usr/bin:/bin").has_value());
}

}  // namespace
