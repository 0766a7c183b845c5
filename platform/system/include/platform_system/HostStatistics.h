#pragma once

// Processor and memory figures in the shape the desktop host hands them out
// (host_processor_info, sysctl HW_NCPU / HW_MEMSIZE / HW_PAGESIZE,
// host_statistics64), answered from /proc on Linux. Each call reads afresh and
// keeps nothing; a failed read returns false or an empty value.

#include <cstdint>
#include <optional>
#include <vector>

namespace tervane::platform {

// Word positions of one processor's tick counters in a processor-load array.
enum CpuState : unsigned {
    CPU_STATE_USER = 0,
    CPU_STATE_SYSTEM = 1,
    CPU_STATE_IDLE = 2,
    CPU_STATE_NICE = 3,
    CPU_STATE_MAX = 4,
};

// CPU_STATE_MAX words per processor, in processor order. The counters are the
// low 32 bits of the kernel's tick totals, so they wrap like the host's do.
bool processorLoadInfo(std::vector<int32_t>& ticks);

// Number of processors the kernel accounts ticks for; -1 when it cannot be read.
int processorCount();

// Bytes of physical memory.
std::optional<int64_t> physicalMemorySize();

// Bytes per page.
std::optional<int32_t> pageSize();

// Page counts in use. Linux has no active/inactive/wired split that adds up to
// the host's figure, so the whole in-use share (MemTotal - MemAvailable) is
// reported in activeCount and the other two stay 0.
struct VmStatistics {
    uint64_t activeCount = 0;
    uint64_t inactiveCount = 0;
    uint64_t wireCount = 0;
};
bool vmStatistics(VmStatistics& statistics);

}  // namespace tervane::platform
