#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>

namespace tervane::testing::peer {

// Answers the rest of a TCP round-trip series on a thread of its own, with blocking system
// calls: each chunk (payload and flag byte) goes back the moment it is read. The worker threads
// of the peer reach a ping through the reactor, the scheduler and the session's coroutines,
// whose time on a loaded machine the client's round trip would be blamed for; here the peer
// pays what the two-process echo floor pays.
//
// The socket is the caller's: nothing else may touch it until the echo has finished. While the
// echo runs the socket blocks (with a short time limit, so that `halted` is seen within about
// 50 ms); its own mode and limits come back before the thread ends. `running` counts the echo
// threads alive: it is raised here and lowered by the thread itself as it ends, so that whoever
// sets `halted` can wait until no pong goes out any more.
class PingEcho {
public:
    struct Outcome {
        std::error_code error;  // empty when the chunk flagged last was answered
        bool in_write = false;  // whether the error came from writing a pong
        bool end_of_stream = false;
        bool halted = false;
        std::uint64_t pings = 0;
        std::uint64_t received = 0;
    };

    PingEcho(int socket, std::size_t payload, const std::atomic<bool>& halted, std::atomic<int>& running);
    ~PingEcho();
    PingEcho(const PingEcho&) = delete;
    PingEcho& operator=(const PingEcho&) = delete;

    // Turns readable once the echo has ended (the descriptor stays this object's).
    int finishedDescriptor() const { return finished_[0]; }
    // Waits for the thread and returns what it saw.
    const Outcome& finish();

private:
    void run(int socket, std::size_t payload, const std::atomic<bool>& halted, std::atomic<int>& running);

    int finished_[2] = {-1, -1};
    Outcome outcome_;
    std::thread thread_;
};

}  // namespace tervane::testing::peer
