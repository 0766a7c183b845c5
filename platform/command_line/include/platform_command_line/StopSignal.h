#pragma once

// When a program that takes a first stop signal as "stop gracefully" and a
// second one as "end now" may take a signal for the first one again. One stop
// can arrive twice: timeout(1) signals the program and then its process group,
// and a script that passes on the stop it was given does so while the same
// signal may have reached the program through its process group already. When
// the two arrive apart they are still one stop; a user's second Ctrl-C (sent
// by the terminal, each time anew) or a second signal from another process is
// a second stop.

#include <sys/types.h>

namespace tervane::command_line {

// A stop signal as the system tells who sent it (siginfo_t, signalfd_siginfo).
struct StopSignal {
    int number = 0;
    int code = 0;      // si_code: SI_USER for kill(2); a terminal's Ctrl-C is the kernel's
    pid_t sender = 0;  // si_pid, for SI_USER
};

// True when `next` is the stop that `first` began, arriving again: the same
// signal, sent with kill(2) by the process that sent `first` or by the
// program's `parent` (passing on the stop). Never for a signal the kernel sent.
bool repeatsStop(const StopSignal& first, const StopSignal& next, pid_t parent);

}  // namespace tervane::command_line
