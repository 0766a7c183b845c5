#include "protocol/StreamWrapper.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Halves.h"
#include "shared/Log.h"

namespace protocol {

namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

shared::Expected<boost::asio::ip::tcp::endpoint> endpoint_of(int fd, bool peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    if (rc != 0) {
        return shared::fail(errno_text(errno));
    }
    boost::asio::ip::tcp::endpoint endpoint;
    if (length > endpoint.capacity()) {
        return shared::fail("socket address too long");
    }
    std::memcpy(endpoint.data(), &storage, length);
    endpoint.resize(length);
    return endpoint;
}

}  // namespace

StdStream& StdStream::operator=(StdStream&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void StdStream::close() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

void StdStream::set_nodelay(bool on) const {
    const int value = on ? 1 : 0;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) {
        ZEPT_LOG(Error, "protocol", "failed to set TCP_NODELAY: " + errno_text(errno));
    }
}

void StdStream::shutdown() const {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
    }
}

shared::Expected<boost::asio::ip::tcp::endpoint> StdStream::peer_addr() const { return endpoint_of(fd_, true); }
shared::Expected<boost::asio::ip::tcp::endpoint> StdStream::local_addr() const { return endpoint_of(fd_, false); }

shared::Expected<StdStream> get_std_stream(boost::asio::ip::tcp::socket& stream) {
    if (!stream.is_open()) {
        return shared::fail("failed to clone stream");
    }
    const int duplicate = ::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        return shared::fail("failed to clone stream");
    }
    return StdStream(duplicate);
}

shared::Expected<AddrData> get_addr_data(const StdStream& std_stream) {
    auto peer = std_stream.peer_addr();
    if (!peer) {
        return shared::fail(peer.error());
    }
    auto local = std_stream.local_addr();
    if (!local) {
        return shared::fail(local.error());
    }
    return AddrData{*peer, *local};
}

StreamWrapper::StreamWrapper(AddrData addr_data, std::shared_ptr<Reader> reader, std::unique_ptr<GenericWriteHalf> writer,
                             StdStream std_stream, runtime::Strand strand)
    : addr_data_(std::move(addr_data)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      std_stream_(std::move(std_stream)),
      strand_(std::move(strand)) {}

Task<shared::Expected<StreamWrapper::Reader::Guard>> lock_reader(StreamWrapper::Reader& reader, Deadline deadline) {
    if (auto guard = reader.try_lock()) {
        co_return std::move(*guard);
    }
    if (!deadline) {
        co_return co_await reader.lock();
    }
    auto guard = co_await runtime::timeout_at(deadline, reader.lock());
    if (!guard) {
        co_return shared::fail(runtime::deadlineElapsed);
    }
    co_return std::move(*guard);
}

Task<shared::Expected<void>> read_message(StreamWrapper::Reader& reader, Bytes& buffer, Deadline deadline) {
    auto guard = co_await lock_reader(reader, deadline);
    if (!guard) {
        co_return shared::fail(guard.error());
    }
    co_return co_await (**guard)->read_message(buffer, deadline);
}

Task<shared::Expected<bool>> read_data(StreamWrapper::Reader& reader, std::span<std::uint8_t> payload,
                                       Deadline deadline) {
    auto guard = co_await lock_reader(reader, deadline);
    if (!guard) {
        co_return shared::fail(guard.error());
    }
    co_return co_await (**guard)->read_data(payload, deadline);
}

Task<shared::Expected<void>> StreamWrapper::read_message(Bytes& buffer, Deadline deadline) {
    return protocol::read_message(*reader_, buffer, deadline);
}

Task<shared::Expected<bool>> StreamWrapper::read_data(std::span<std::uint8_t> payload, Deadline deadline) {
    return protocol::read_data(*reader_, payload, deadline);
}

Task<shared::Expected<void>> StreamWrapper::write_message(std::span<const std::uint8_t> bytes, Deadline deadline) {
    return writer_->write_message(bytes, deadline);
}

Task<shared::Expected<void>> StreamWrapper::write_data(std::span<const std::uint8_t> payload, bool last,
                                                       Deadline deadline) {
    return writer_->write_data(payload, last, deadline);
}

Task<shared::Expected<void>> StreamWrapper::write_filler(std::span<const std::uint8_t> payload, bool last,
                                                         Deadline deadline) {
    return writer_->write_filler(payload, last, deadline);
}

Task<shared::Expected<void>> StreamWrapper::write_chunks(std::span<const std::span<const std::uint8_t>> payloads,
                                                         bool last, Deadline deadline) {
    return writer_->write_chunks(payloads, last, deadline);
}

Task<shared::Expected<void>> StreamWrapper::write_filler_chunks(std::span<const std::span<const std::uint8_t>> payloads,
                                                                bool last, Deadline deadline) {
    return writer_->write_filler_chunks(payloads, last, deadline);
}

namespace {

using WriteOne = Task<shared::Expected<void>> (GenericWriteHalf::*)(std::span<const std::uint8_t>, bool, Deadline);

// Chunks one by one through `write_one`; only the last may carry the last-chunk flag.
Task<shared::Expected<void>> write_each(GenericWriteHalf& half, WriteOne write_one,
                                        std::span<const std::span<const std::uint8_t>> payloads, bool last,
                                        Deadline deadline) {
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        auto written = co_await (half.*write_one)(payloads[i], last && i + 1 == payloads.size(), deadline);
        if (!written) {
            co_return written;
        }
    }
    co_return shared::Expected<void>{};
}

}  // namespace

Task<shared::Expected<void>> GenericWriteHalf::write_chunks(std::span<const std::span<const std::uint8_t>> payloads,
                                                            bool last, Deadline deadline) {
    return write_each(*this, &GenericWriteHalf::write_data, payloads, last, deadline);
}

Task<shared::Expected<void>> GenericWriteHalf::write_filler_chunks(
    std::span<const std::span<const std::uint8_t>> payloads, bool last, Deadline deadline) {
    return write_each(*this, &GenericWriteHalf::write_filler, payloads, last, deadline);
}

namespace {

template <class Stream>
shared::Expected<runtime::Strand> strand_of(Stream& stream) {
    auto executor = stream.get_executor();
    if (const auto* strand = executor.template target<runtime::Strand>()) {
        return *strand;
    }
    return shared::fail("the stream is not bound to a strand");
}

template <template <class> class Read, template <class> class Write, class Stream>
shared::Expected<StreamWrapper> wrap(Stream stream, StdStream std_stream) {
    auto strand = strand_of(stream);
    if (!strand) {
        return shared::fail(strand.error());
    }
    auto addr_data = get_addr_data(std_stream);
    if (!addr_data) {
        std_stream.close();
        return shared::fail(addr_data.error());
    }
    auto shared_stream = std::make_shared<Stream>(std::move(stream));
    auto reader = std::make_shared<StreamWrapper::Reader>(std::make_unique<Read<Stream>>(shared_stream, *strand));
    auto writer = std::make_unique<Write<Stream>>(shared_stream, *strand);
    return StreamWrapper(std::move(*addr_data), std::move(reader), std::move(writer), std::move(std_stream),
                         std::move(*strand));
}

template <class Ws>
void prepare_ws(Ws& ws) {
    ws.binary(true);
    ws.auto_fragment(false);
    // Room for a whole chunk: a client masks each frame through this buffer.
    ws.write_buffer_bytes(64 * 1024);
}

}  // namespace

shared::Expected<StreamWrapper> new_from_stream(TcpStream stream, StdStream std_stream) {
    return wrap<detail::ByteStreamReadHalf, detail::ByteStreamWriteHalf>(std::move(stream), std::move(std_stream));
}

shared::Expected<StreamWrapper> new_from_stream(TlsStream stream, StdStream std_stream) {
    return wrap<detail::ByteStreamReadHalf, detail::ByteStreamWriteHalf>(std::move(stream), std::move(std_stream));
}

shared::Expected<StreamWrapper> new_from_ws_stream(WsStream stream, StdStream std_stream) {
    prepare_ws(stream);
    return wrap<detail::WsReadHalf, detail::WsWriteHalf>(std::move(stream), std::move(std_stream));
}

shared::Expected<StreamWrapper> new_from_ws_stream(WssStream stream, StdStream std_stream) {
    prepare_ws(stream);
    return wrap<detail::WsReadHalf, detail::WsWriteHalf>(std::move(stream), std::move(std_stream));
}

}  // namespace protocol
