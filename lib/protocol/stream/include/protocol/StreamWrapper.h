#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/AsyncMutex.h"
#include "runtime/Runtime.h"
#include "runtime/Time.h"
#include "shared/Expected.h"

namespace protocol {

using Bytes = std::vector<std::uint8_t>;
using runtime::Deadline;
using runtime::Task;

// The flag byte that closes every data chunk.
inline constexpr std::uint8_t chunkFlagLast = 0xFF;
inline constexpr std::uint8_t chunkFlagMore = 0x00;
// A protocol message on TCP and TLS is framed by a 16-bit length: nothing longer can travel.
inline constexpr std::size_t maxFramedMessageSize = 0xFFFF;

// Texts of the framing failures.
inline constexpr const char* textUnexpectedEof = "unexpected end of file";
inline constexpr const char* textEarlyEof = "early eof";
inline constexpr const char* textNoMessage = "did not receive a message";
inline constexpr const char* textWsClosed = "WS connection closed";
inline constexpr const char* textUnexpectedMessage = "unexpected message";
inline constexpr const char* textEmptyMessage = "empty message";
inline constexpr const char* textUnexpectedSize = "unexpected message size";

// The two ends of a connection.
struct AddrData {
    boost::asio::ip::tcp::endpoint peer_addr;   // the server's end
    boost::asio::ip::tcp::endpoint local_addr;  // our own end
};

// The read side of one connection: a protocol message or a data chunk at a time.
//
// Every operation may be bounded by a deadline: when it passes, the operation ends with
// "deadline has elapsed" (the framing of the stream is then lost). An abort of the calling task
// ends a waiting operation at once. Operations run on the connection's strand, one at a time
// (the StreamWrapper's async mutex sees to that).
class GenericReadHalf {
public:
    virtual ~GenericReadHalf() = default;
    // Leaves exactly the message's bytes in `buffer`.
    virtual Task<shared::Expected<void>> read_message(Bytes& buffer, Deadline deadline) = 0;
    // Reads a chunk of `payload.size()` payload bytes into `payload`; true for the last chunk
    // of a transfer (flag 0xFF), false for any other flag.
    virtual Task<shared::Expected<bool>> read_data(std::span<std::uint8_t> payload, Deadline deadline) = 0;
};

// The write side: owned by one task, the only writer of the connection.
class GenericWriteHalf {
public:
    virtual ~GenericWriteHalf() = default;
    virtual Task<shared::Expected<void>> write_message(std::span<const std::uint8_t> bytes, Deadline deadline) = 0;
    // Payload and flag go out together, without copying the payload on TCP and TLS.
    virtual Task<shared::Expected<void>> write_data(std::span<const std::uint8_t> payload, bool last,
                                                    Deadline deadline) = 0;
    // A chunk whose payload is random filler that the receiver only counts and drops (the
    // uplink's chunks; never a ping, whose payload comes back): the receiver may get other
    // bytes of the same length in its place, as random as these. The flag byte arrives as
    // given. WebSocket sends the payload as it is, in a masked frame (see WsWriteHalf).
    virtual Task<shared::Expected<void>> write_filler(std::span<const std::uint8_t> payload, bool last,
                                                      Deadline deadline) {
        return write_data(payload, last, deadline);
    }
    // Chunks back to back, each payload followed by its flag: every flag chunkFlagMore but the
    // last one's, which is chunkFlagLast when `last`. This one writes them one by one through
    // write_data; a half that can gather several chunks into one system call does so.
    virtual Task<shared::Expected<void>> write_chunks(std::span<const std::span<const std::uint8_t>> payloads,
                                                      bool last, Deadline deadline);
    // The same for filler chunks (see write_filler), one by one through write_filler.
    virtual Task<shared::Expected<void>> write_filler_chunks(std::span<const std::span<const std::uint8_t>> payloads,
                                                             bool last, Deadline deadline);
};

// A plain duplicate descriptor of the connection's socket, for its options, its addresses and
// shutdown; these work on the socket itself and never wait for the halves. Closed on
// destruction.
class StdStream {
public:
    StdStream() = default;
    explicit StdStream(int fd) : fd_(fd) {}
    StdStream(StdStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    StdStream& operator=(StdStream&& other) noexcept;
    ~StdStream() { close(); }

    int native_handle() const { return fd_; }
    void close();
    // Failure is only logged: "failed to set TCP_NODELAY: ..." under the target "protocol".
    void set_nodelay(bool on) const;
    // Both directions; a read waiting on the socket then ends. Errors are ignored.
    void shutdown() const;
    shared::Expected<boost::asio::ip::tcp::endpoint> peer_addr() const;
    shared::Expected<boost::asio::ip::tcp::endpoint> local_addr() const;

private:
    int fd_ = -1;
};

// The duplicate handle of a connected socket. Error: "failed to clone stream".
shared::Expected<StdStream> get_std_stream(boost::asio::ip::tcp::socket& stream);
// Peer address, then local address; the text of the first error.
shared::Expected<AddrData> get_addr_data(const StdStream& std_stream);

// One measurement connection over plain TCP, TLS, WebSocket or WebSocket over TLS (built by
// the functions of StreamFactory.h). The read half sits behind an async mutex that several
// tasks may share (clone_reader); the write half belongs to the wrapper's owner.
//
// Threads: every operation must be awaited from a coroutine on executor(), the connection's
// strand; set_nodelay and shutdown may be called from anywhere.
class StreamWrapper {
public:
    using Reader = runtime::Mutex<std::unique_ptr<GenericReadHalf>>;

    StreamWrapper(AddrData addr_data, std::shared_ptr<Reader> reader, std::unique_ptr<GenericWriteHalf> writer,
                  StdStream std_stream, runtime::Strand strand);
    StreamWrapper(StreamWrapper&&) noexcept = default;
    StreamWrapper& operator=(StreamWrapper&&) noexcept = default;

    const AddrData& addr_data() const { return addr_data_; }
    const runtime::Strand& executor() const { return strand_; }
    std::shared_ptr<Reader> clone_reader() const { return reader_; }

    void set_nodelay(bool on) const { std_stream_.set_nodelay(on); }
    void shutdown() const { std_stream_.shutdown(); }

    // The deadline covers the wait for the read half's mutex too.
    Task<shared::Expected<void>> read_message(Bytes& buffer, Deadline deadline = {});
    Task<shared::Expected<bool>> read_data(std::span<std::uint8_t> payload, Deadline deadline = {});
    Task<shared::Expected<void>> write_message(std::span<const std::uint8_t> bytes, Deadline deadline = {});
    Task<shared::Expected<void>> write_data(std::span<const std::uint8_t> payload, bool last, Deadline deadline = {});
    Task<shared::Expected<void>> write_filler(std::span<const std::uint8_t> payload, bool last, Deadline deadline = {});
    Task<shared::Expected<void>> write_chunks(std::span<const std::span<const std::uint8_t>> payloads, bool last,
                                              Deadline deadline = {});
    Task<shared::Expected<void>> write_filler_chunks(std::span<const std::span<const std::uint8_t>> payloads, bool last,
                                                     Deadline deadline = {});

private:
    AddrData addr_data_;
    std::shared_ptr<Reader> reader_;
    std::unique_ptr<GenericWriteHalf> writer_;
    StdStream std_stream_;
    runtime::Strand strand_;
};

// Takes the read half's mutex (within `deadline`) for one operation; for tasks that hold a
// clone of the reader.
Task<shared::Expected<void>> read_message(StreamWrapper::Reader& reader, Bytes& buffer, Deadline deadline = {});
Task<shared::Expected<bool>> read_data(StreamWrapper::Reader& reader, std::span<std::uint8_t> payload,
                                       Deadline deadline = {});
// The read half under a lock held for longer (a task that reads for its whole life).
Task<shared::Expected<StreamWrapper::Reader::Guard>> lock_reader(StreamWrapper::Reader& reader, Deadline deadline = {});

}  // namespace protocol
