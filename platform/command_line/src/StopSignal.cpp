#include "platform_command_line/StopSignal.h"

#include <signal.h>

namespace tervane::command_line {

bool repeatsStop(const StopSignal& first, const StopSignal& next, pid_t parent) {
    if (next.number != first.number || next.code != SI_USER || next.sender <= 0) {
        return false;
    }
    const bool sameSender = first.code == SI_USER && next.sender == first.sender;
    return sameSender || next.sender == parent;
}

}  // namespace tervane::command_line
