#pragma once

// Where the Linux stand-ins find the kernel's views of the machine. Both roots
// default to the live trees ("/proc", "/sys") unless VYL_PROC_ROOT or
// VYL_SYS_ROOT name others when they are first asked for; tests point them at a
// small fake tree. Safe to call from any thread; a sampler picks up a new root
// on its next sample.

#include <optional>
#include <string>

namespace tervane::platform {

class SystemRoots {
public:
    static std::string procRoot();
    static std::string sysRoot();
    static void setProcRoot(std::string root);
    static void setSysRoot(std::string root);
    // Back to the defaults (the environment, else the live trees and the routing table).
    static void reset();

    // Names the interface the default-route query reports, in place of the
    // routing table; empty gives the routing table back. Lets a test pick the
    // interface whose traffic it generates (e.g. "lo"). Until it is set,
    // VYL_ACTIVE_INTERFACE names it, when the variable is set and not empty
    // at the first question (a run whose traffic goes over loopback).
    static void setActiveInterfaceOverride(std::optional<std::string> name);
    static std::optional<std::string> activeInterfaceOverride();
};

}  // namespace tervane::platform
