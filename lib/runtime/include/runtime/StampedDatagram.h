#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

namespace runtime {

// A datagram read together with the kernel's receive stamp (SO_TIMESTAMPNS): when it arrived,
// whenever the reader got round to it. The UDP round trips of the client and of its loopback
// server are timed by it, so that a busy reader does not lengthen them.
struct StampedDatagram {
    std::size_t size = 0;  // bytes read, at most the buffer's (a longer datagram is cut)
    socklen_t address_length = 0;
    std::chrono::steady_clock::time_point read;
    std::chrono::nanoseconds wall_at_read{};
    // The stamp on the wall clock; none where the socket gives none.
    std::optional<std::chrono::nanoseconds> stamp;

    // The arrival on the steady clock; the read instant where the stamp is missing or cannot be
    // right (before `earliest`, or after the read: the wall clock stepped in between).
    std::chrono::steady_clock::time_point arrived(std::chrono::steady_clock::time_point earliest) const;
};

// Asks the kernel to stamp every datagram the socket receives; false where it refuses.
bool enable_receive_stamps(int socket);

// One recvmsg with `flags` (an interrupted call is made again), the sender's address into
// `from` when it is given. The error is errno's: would_block with MSG_DONTWAIT and nothing there.
std::error_code receive_stamped(int socket, std::span<std::uint8_t> buffer, int flags, StampedDatagram& out,
                                sockaddr* from = nullptr, socklen_t from_capacity = 0);

}  // namespace runtime
