#pragma once

// The device facts of a request description come from sw_vers,
// system_profiler and hostname. This environment makes a search path of the
// test program's own on which only the fakes of the test (and the tools the
// fakes and the pipe need) are found; the platform's stand-ins are looked
// for there too. `DeviceFacts` puts fakes that answer fixed facts into it.

#include <cstdlib>
#include <optional>

#include "support/FakeProgram.h"

namespace tervane::testing {

class FakeDeviceTools : public FakeProgramSearchPath {
public:
    FakeDeviceTools() : FakeProgramSearchPath({"sh", "cat", "date", "mkdir", "grep", "printf"}, /*alone=*/true) {}
    void SetUp() override {
        FakeProgramSearchPath::SetUp();
        ::setenv("VYL_PLATFORM_BIN", directory().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VYL_PLATFORM_BIN");
        FakeProgramSearchPath::TearDown();
    }
};

// macOS 14.2.1 on a "MacBook Pro" ("Mac15,3") named "probe-7", while it lives.
class DeviceFacts {
public:
    DeviceFacts()
        : swVers_(FakeProgramSearchPath::directory(), "sw_vers",
                  "case \"$1\" in -productName) echo macOS;; -productVersion) echo 14.2.1;; esac"),
          profiler_(FakeProgramSearchPath::directory(), "system_profiler",
                    "printf '      Model Name: MacBook Pro\\n      Model Identifier: Mac15,3\\n'"),
          hostname_(FakeProgramSearchPath::directory(), "hostname", "echo probe-7") {}

private:
    FakeProgram swVers_;
    FakeProgram profiler_;
    FakeProgram hostname_;
};

}  // namespace tervane::testing
