#pragma once

// The measurement server in a child process for the benchmarks, so that the parent's figures
// (allocations, CPU time) are the client's alone. Fork before any thread starts.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "peers/MeasurementPeer.h"

namespace bench {

// Serves with `options` in a child process until the parent closes `keepAlive`; returns the
// child's id and sets `port`.
inline pid_t startPeer(const tervane::testing::MeasurementPeer::Options& options, int& port, int& keepAlive) {
    int toParent[2];
    int fromParent[2];
    if (pipe(toParent) != 0 || pipe(fromParent) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(toParent[0]);
        close(fromParent[1]);
        tervane::testing::MeasurementPeer peer(options);
        const int p = peer.port();
        (void)!write(toParent[1], &p, sizeof p);
        char c;
        (void)!read(fromParent[0], &c, 1);  // EOF: the parent is done
        peer.stop();
        _exit(0);
    }
    close(toParent[1]);
    close(fromParent[0]);
    if (read(toParent[0], &port, sizeof port) != sizeof port) {
        std::fprintf(stderr, "peer did not start\n");
        std::exit(1);
    }
    close(toParent[0]);
    keepAlive = fromParent[1];
    return pid;
}

// Ends the child started by startPeer.
inline void stopPeer(pid_t pid, int keepAlive) {
    close(keepAlive);
    waitpid(pid, nullptr, 0);
}

}  // namespace bench
