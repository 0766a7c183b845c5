#include "platform_flutter/SocketMessengerServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform_foundation/Diagnostics.h"

namespace tervane::platform::flutter {

using foundation::reportProblem;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::system_error pathError(int error, const std::filesystem::path& path, const std::string& what) {
    return std::system_error(error, std::generic_category(), "channel socket " + path.string() + ": " + what);
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

struct SocketMessengerServer::Impl {
    SocketMessengerOptions options;
    foundation::MainQueue& queue;

    int listenFd = -1;
    int wakeFd = -1;
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    bool madeSocketFile = false;
    std::thread ioThread;

    // Guards what the I/O thread shares with the output side.
    mutable std::mutex mutex;
    bool stopping = false;
    ChannelRouter::SessionId clientSession = 0;
    std::string pending;
    bool overflow = false;

    // I/O thread only.
    int clientFd = -1;
    std::string input;
    bool discarding = false;
    bool closing = false;

    // Last member: destroyed first, so no output reaches a half-destroyed Impl.
    std::unique_ptr<ChannelRouter> router;

    Impl(SocketMessengerOptions o, foundation::MainQueue& q) : options(std::move(o)), queue(q) {
        router = std::make_unique<ChannelRouter>(
            queue, [this](ChannelRouter::SessionId session, const OutLine& line) { enqueue(session, line); },
            options.maxLineBytes);
    }

    void wake() const {
        const std::uint64_t one = 1;
        if (wakeFd >= 0) {
            [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
        }
    }

    // Any thread, under the router's output lock.
    void enqueue(ChannelRouter::SessionId session, const OutLine& line) {
        std::string text = formatOutLine(line);
        text += '\n';
        {
            std::lock_guard lock(mutex);
            if (session != clientSession || overflow) {
                return;
            }
            if (pending.size() + text.size() > options.maxPendingOutputBytes) {
                overflow = true;
            } else {
                pending += text;
            }
        }
        wake();
    }

    void start() {
        const std::string path = options.socketPath.string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof address.sun_path) {
            throw pathError(ENAMETOOLONG, options.socketPath,
                            "the path must have 1 to " + std::to_string(sizeof address.sun_path - 1) + " bytes");
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

        listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd < 0) {
            throw pathError(errno, options.socketPath, "no socket");
        }
        if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            closeFd(listenFd);
            throw pathError(error, options.socketPath,
                            error == EADDRINUSE ? "the path exists (it is left alone)" : "cannot bind");
        }
        struct stat made {};
        if (::stat(path.c_str(), &made) == 0) {
            socketDevice = made.st_dev;
            socketInode = made.st_ino;
            madeSocketFile = true;
        }
        // Peers of other users are refused by their credentials in any case;
        // the mode keeps them from connecting at all.
        if (::chmod(path.c_str(), 0600) != 0 || ::listen(listenFd, 4) != 0) {
            const int error = errno;
            removeSocketFile();
            closeFd(listenFd);
            throw pathError(error, options.socketPath, "cannot listen");
        }
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            const int error = errno;
            removeSocketFile();
            closeFd(listenFd);
            throw pathError(error, options.socketPath, "no eventfd");
        }
        ioThread = std::thread([this] { run(); });
    }

    void removeSocketFile() {
        if (!madeSocketFile) {
            return;
        }
        madeSocketFile = false;
        struct stat now {};
        if (::lstat(options.socketPath.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == socketDevice &&
            now.st_ino == socketInode) {
            ::unlink(options.socketPath.c_str());
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            if (stopping) {
                return;
            }
            stopping = true;
        }
        wake();
        if (ioThread.joinable()) {
            ioThread.join();
        }
        if (clientFd >= 0) {
            dropClient(SessionEnd::Stopped);
        }
        closeFd(listenFd);
        closeFd(wakeFd);
        removeSocketFile();
    }

    void dropClient(SessionEnd end) {
        ChannelRouter::SessionId session;
        {
            std::lock_guard lock(mutex);
            session = clientSession;
            clientSession = 0;
            pending.clear();
            overflow = false;
        }
        router->closeSession(session, end);
        closeFd(clientFd);
        input.clear();
        discarding = false;
        closing = false;
    }

    void refuse(int fd, bool busy) {
        if (busy) {
            const std::string line =
                formatOutLine(OutLine::error(std::nullopt, Value(), std::string(kBusyCode),
                                             String::fromStdString("another user interface is attached"))) +
                "\n";
            [[maybe_unused]] const auto n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(fd);
    }

    void acceptClient() {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
            reportProblem("channel socket: refused a connection of user " + std::to_string(peer.uid));
            refuse(fd, false);
            return;
        }
        if (clientFd >= 0) {
            settleClient();
        }
        if (clientFd >= 0) {
            refuse(fd, true);
            return;
        }
        clientFd = fd;
        const auto session = router->openSession();
        std::lock_guard lock(mutex);
        clientSession = session;
    }

    // Splits what arrived into lines and hands them on; false once the
    // session is over.
    bool consumeInput(ChannelRouter::SessionId session) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t newline = input.find('\n', start);
            if (newline == std::string::npos) {
                break;
            }
            std::string_view line(input.data() + start, newline - start);
            start = newline + 1;
            if (discarding) {
                discarding = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (line.find_first_not_of(" \t") == std::string_view::npos) {
                continue;
            }
            if (!router->receiveLine(session, line)) {
                input.clear();
                return false;
            }
        }
        input.erase(0, start);
        if (!discarding && input.size() > options.maxLineBytes) {
            // Answered as too long by the router; the rest up to the next
            // newline is skipped.
            router->receiveLine(session, input);
            discarding = true;
        }
        if (discarding) {
            input.clear();
        }
        return true;
    }

    // One read; true when it took bytes (more may be waiting).
    bool readClient() {
        char buffer[kReadChunk];
        const ssize_t n = ::recv(clientFd, buffer, sizeof buffer, 0);
        if (n == 0) {
            dropClient(SessionEnd::Disconnected);
            return false;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                dropClient(SessionEnd::Disconnected);
            }
            return false;
        }
        input.append(buffer, static_cast<std::size_t>(n));
        ChannelRouter::SessionId session;
        {
            std::lock_guard lock(mutex);
            session = clientSession;
        }
        if (!consumeInput(session)) {
            closing = true;  // a close line: flush what is pending, then hang up
        }
        return true;
    }

    // A user interface that reconnects right after it hung up has its new
    // connection waiting beside the old one's end: everything the old
    // connection still holds is read first, so that its hang-up, not the new
    // connection, is what ends the old session.
    void settleClient() {
        while (clientFd >= 0) {
            if (!closing) {
                if (!readClient()) return;
                continue;
            }
            // A closing session reads no further lines; only its hang-up counts.
            char buffer[kReadChunk];
            const ssize_t n = ::recv(clientFd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                dropClient(SessionEnd::CloseLine);
            }
            if (n <= 0) return;
        }
    }

    void writeClient() {
        std::string chunk;
        {
            std::lock_guard lock(mutex);
            chunk = pending.substr(0, kReadChunk);
        }
        if (chunk.empty()) {
            return;
        }
        const ssize_t n = ::send(clientFd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                dropClient(SessionEnd::Disconnected);
            }
            return;
        }
        std::lock_guard lock(mutex);
        pending.erase(0, static_cast<std::size_t>(n));
    }

    void run() {
        for (;;) {
            bool wantWrite;
            bool overflowed;
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    return;
                }
                wantWrite = !pending.empty();
                overflowed = overflow;
            }
            if (clientFd >= 0 && overflowed) {
                reportProblem("channel socket: the user interface does not read its lines; disconnected");
                dropClient(SessionEnd::Disconnected);
                continue;
            }
            if (clientFd >= 0 && closing && !wantWrite) {
                dropClient(SessionEnd::CloseLine);
                continue;
            }
            pollfd fds[3] = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}, {clientFd, 0, 0}};
            nfds_t count = 2;
            if (clientFd >= 0) {
                fds[2].events = static_cast<short>((closing ? 0 : POLLIN) | (wantWrite ? POLLOUT : 0));
                count = 3;
            }
            // A closing client that stops reading is given up after a second.
            const int timeout = closing ? 1000 : -1;
            const int ready = ::poll(fds, count, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                reportProblem(std::string("channel socket: poll failed: ") + std::strerror(errno));
                return;
            }
            if (ready == 0 && closing) {
                dropClient(SessionEnd::CloseLine);
                continue;
            }
            if (fds[0].revents & POLLIN) {
                std::uint64_t counter;
                [[maybe_unused]] const auto n = ::read(wakeFd, &counter, sizeof counter);
            }
            // The attached connection first: its hang-up in the same round
            // frees the place for a connection waiting to be accepted.
            if (count == 3 && clientFd >= 0) {
                const short events = fds[2].revents;
                if (events & (POLLIN | POLLHUP | POLLERR)) {
                    if (closing) {
                        dropClient(SessionEnd::CloseLine);
                    } else {
                        readClient();
                    }
                }
                if (clientFd >= 0 && (events & POLLOUT)) {
                    writeClient();
                }
            }
            if (fds[1].revents & POLLIN) {
                acceptClient();
            }
        }
    }
};

SocketMessengerServer::SocketMessengerServer(SocketMessengerOptions options, foundation::MainQueue& queue)
    : impl_(std::make_unique<Impl>(std::move(options), queue)) {}

SocketMessengerServer::~SocketMessengerServer() {
    impl_->stop();
}

void SocketMessengerServer::start() {
    impl_->start();
}

void SocketMessengerServer::stop() {
    impl_->stop();
}

const std::filesystem::path& SocketMessengerServer::socketPath() const {
    return impl_->options.socketPath;
}

bool SocketMessengerServer::hasClient() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->clientSession != 0;
}

void SocketMessengerServer::setCloseHandler(ChannelRouter::CloseHandler handler) {
    impl_->router->setCloseHandler(std::move(handler));
}

std::vector<std::string> SocketMessengerServer::registeredChannels() const {
    return impl_->router->registeredChannels();
}

bool SocketMessengerServer::hasHandler(const std::string& channel) const {
    return impl_->router->hasHandler(channel);
}

void SocketMessengerServer::sendOnChannel(const std::string& channel, FlutterBinaryMessage message) {
    impl_->router->sendOnChannel(channel, std::move(message));
}

void SocketMessengerServer::setMessageHandlerOnChannel(const std::string& channel,
                                                       FlutterBinaryMessageHandler handler) {
    impl_->router->setMessageHandlerOnChannel(channel, std::move(handler));
}

PrivateSocketDirectory::PrivateSocketDirectory(std::string_view prefix) {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::error_code ec;
        if (std::filesystem::is_directory(runtime, ec)) {
            base = runtime;
        }
    }
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot make a private directory under " + base.string());
    }
    path_ = pattern;  // mkdtemp makes it with mode 0700
}

PrivateSocketDirectory::~PrivateSocketDirectory() {
    ::rmdir(path_.c_str());
}

}  // namespace tervane::platform::flutter
