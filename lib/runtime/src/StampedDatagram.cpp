#include "runtime/StampedDatagram.h"

#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "shared/protocol/RttCalculationHelper.h"

namespace runtime {

std::chrono::steady_clock::time_point StampedDatagram::arrived(std::chrono::steady_clock::time_point earliest) const {
    return shared::protocol::RttCalculationHelper::arrival_instant(read, wall_at_read, stamp, earliest);
}

bool enable_receive_stamps(int socket) {
    const int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0;
}

std::error_code receive_stamped(int socket, std::span<std::uint8_t> buffer, int flags, StampedDatagram& out,
                                sockaddr* from, socklen_t from_capacity) {
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec)) * 2> control{};
    msghdr message{};
    message.msg_name = from;
    message.msg_namelen = from != nullptr ? from_capacity : 0;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t n = 0;
    do {
        n = ::recvmsg(socket, &message, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return {errno, std::system_category()};
    }
    // Both clocks at once: the stamp's age on the wall clock is taken off the steady read.
    out.read = std::chrono::steady_clock::now();
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    out.wall_at_read = std::chrono::seconds(wall.tv_sec) + std::chrono::nanoseconds(wall.tv_nsec);
    out.size = std::min(static_cast<std::size_t>(n), buffer.size());
    out.address_length = message.msg_namelen;
    out.stamp.reset();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
            out.stamp = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
        }
    }
    return {};
}

}  // namespace runtime
