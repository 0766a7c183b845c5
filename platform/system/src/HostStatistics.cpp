#include "platform_system/HostStatistics.h"

#include <unistd.h>

#include <cctype>
#include <sstream>
#include <string>
#include <string_view>

#include "FileReading.h"
#include "platform_system/SystemRoots.h"

namespace tervane::platform {

namespace {

bool isProcessorLine(std::string_view line) {
    // "cpu0 ...", not the machine-wide "cpu ..." line
    return line.size() > 3 && line.substr(0, 3) == "cpu" && std::isdigit(static_cast<unsigned char>(line[3]));
}

template <class Each>
bool forEachProcessorLine(Each&& each) {
    auto file = detail::readFile(SystemRoots::procRoot() + "/stat");
    if (!file.ok()) return false;
    std::istringstream in(file.text);
    std::string line;
    while (std::getline(in, line)) {
        if (isProcessorLine(line) && !each(line)) return false;
    }
    return true;
}

// A meminfo entry in bytes ("MemTotal:  16318888 kB").
std::optional<uint64_t> meminfoBytes(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') continue;
        std::istringstream fields(line.substr(key.size() + 1));
        uint64_t amount = 0;
        std::string unit;
        if (!(fields >> amount)) return std::nullopt;
        fields >> unit;
        return unit == "kB" ? amount * 1024 : amount;
    }
    return std::nullopt;
}

}  // namespace

bool processorLoadInfo(std::vector<int32_t>& ticks) {
    std::vector<int32_t> collected;
    bool ok = forEachProcessorLine([&](const std::string& line) {
        // cpuN user nice system idle iowait irq softirq steal guest guest_nice;
        // guest time is already inside user and nice. The host's four states
        // take interrupt time as system time and I/O wait as idle time; steal
        // is time this machine did not have and counts as neither.
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        uint64_t value[7] = {0, 0, 0, 0, 0, 0, 0};
        int read = 0;
        while (read < 7 && fields >> value[read]) ++read;
        if (read < 4) return false;
        const uint64_t user = value[0], nice = value[1], system = value[2] + value[5] + value[6],
                       idle = value[3] + value[4];
        int32_t words[CPU_STATE_MAX];
        words[CPU_STATE_USER] = static_cast<int32_t>(static_cast<uint32_t>(user));
        words[CPU_STATE_SYSTEM] = static_cast<int32_t>(static_cast<uint32_t>(system));
        words[CPU_STATE_IDLE] = static_cast<int32_t>(static_cast<uint32_t>(idle));
        words[CPU_STATE_NICE] = static_cast<int32_t>(static_cast<uint32_t>(nice));
        collected.insert(collected.end(), words, words + CPU_STATE_MAX);
        return true;
    });
    if (!ok || collected.empty()) return false;
    ticks = std::move(collected);
    return true;
}

int processorCount() {
    int count = 0;
    if (!forEachProcessorLine([&](const std::string&) {
            ++count;
            return true;
        }))
        return -1;
    return count > 0 ? count : -1;
}

std::optional<int64_t> physicalMemorySize() {
    auto file = detail::readFile(SystemRoots::procRoot() + "/meminfo");
    if (!file.ok()) return std::nullopt;
    auto total = meminfoBytes(file.text, "MemTotal");
    if (!total || *total == 0) return std::nullopt;
    return static_cast<int64_t>(*total);
}

std::optional<int32_t> pageSize() {
    long size = ::sysconf(_SC_PAGESIZE);
    if (size <= 0) return std::nullopt;
    return static_cast<int32_t>(size);
}

bool vmStatistics(VmStatistics& statistics) {
    auto page = pageSize();
    auto file = detail::readFile(SystemRoots::procRoot() + "/meminfo");
    if (!page || !file.ok()) return false;
    auto total = meminfoBytes(file.text, "MemTotal");
    auto available = meminfoBytes(file.text, "MemAvailable");
    if (!total || !available) return false;
    const uint64_t used = *total > *available ? *total - *available : 0;
    statistics = VmStatistics{};
    statistics.activeCount = used / static_cast<uint64_t>(*page);
    return true;
}

}  // namespace tervane::platform
