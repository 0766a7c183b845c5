#include "platform_system/SystemRoots.h"

#include <cstdlib>
#include <mutex>

namespace tervane::platform {

namespace {

struct RootState {
    std::mutex mutex;
    std::optional<std::string> procRoot;
    std::optional<std::string> sysRoot;
    std::optional<std::string> activeInterface;
    bool activeInterfaceChosen = false;
};

RootState& state() {
    static RootState instance;
    return instance;
}

std::string fromEnvironment(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

}  // namespace

std::string SystemRoots::procRoot() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.procRoot) s.procRoot = fromEnvironment("VYL_PROC_ROOT", "/proc");
    return *s.procRoot;
}

std::string SystemRoots::sysRoot() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.sysRoot) s.sysRoot = fromEnvironment("VYL_SYS_ROOT", "/sys");
    return *s.sysRoot;
}

void SystemRoots::setProcRoot(std::string root) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.procRoot = std::move(root);
}

void SystemRoots::setSysRoot(std::string root) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.sysRoot = std::move(root);
}

void SystemRoots::reset() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.procRoot.reset();
    s.sysRoot.reset();
    s.activeInterface.reset();
    s.activeInterfaceChosen = false;
}

void SystemRoots::setActiveInterfaceOverride(std::optional<std::string> name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (name && name->empty()) name.reset();
    s.activeInterface = std::move(name);
    s.activeInterfaceChosen = true;
}

std::optional<std::string> SystemRoots::activeInterfaceOverride() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.activeInterfaceChosen) {
        const std::string named = fromEnvironment("VYL_ACTIVE_INTERFACE", "");
        if (!named.empty()) s.activeInterface = named;
        s.activeInterfaceChosen = true;
    }
    return s.activeInterface;
}

}  // namespace tervane::platform
