#pragma once

#include <cstdint>
#include <span>

#include "protocol/StreamWrapper.h"
#include "zeptproto/Codec.h"

namespace protocol {

// One measurement connection as the test procedures see it: whole protocol messages and data
// chunks over a StreamWrapper, the chunk buffer sized from the server's chunk size, and the
// flag that tells the runner the connection was shut down.
//
// Liveness: no operation has a time limit of its own; each read and write takes an optional
// deadline, and shutdown() (from any thread) ends a waiting read at once with an error.
// Threads: awaited from coroutines on stream().executor(); the owner is the only writer.
class Connection {
public:
    explicit Connection(StreamWrapper stream) : stream_(std::move(stream)) {}

    // Errors: "could not encode msg", "failed to write proto message: " + the I/O error.
    Task<shared::Expected<void>> write_pb_message(const zeptproto::Msg& msg, Deadline deadline = {});
    // Errors: "failed to read proto message: " + the I/O error, "failed to decode proto message".
    // An empty message is a Msg without submessage, not an error.
    Task<shared::Expected<zeptproto::Msg>> read_pb_message(Deadline deadline = {});
    // Writes, then returns the first message that arrives, whatever its kind.
    Task<shared::Expected<zeptproto::Msg>> pb_req_resp(const zeptproto::Msg& msg, Deadline deadline = {});

    // A chunk of the uplink's random data (StreamWrapper::write_filler: the server may get
    // other random bytes in its place). Error: "failed to write random data: " + the I/O error.
    Task<shared::Expected<void>> write_data(std::span<const std::uint8_t> data, bool last, Deadline deadline = {});
    // Chunks of random data back to back (StreamWrapper::write_filler_chunks); the same error.
    Task<shared::Expected<void>> write_chunks(std::span<const std::span<const std::uint8_t>> payloads, bool last,
                                              Deadline deadline = {});
    // A chunk of chunk size - 1 payload bytes into the chunk buffer; true for the last one.
    // Errors: the I/O error's text alone ("early eof", "WS connection closed", ...).
    Task<shared::Expected<bool>> read_data(Deadline deadline = {});
    // The same through a read half the caller has locked for a whole transfer (lock_reader):
    // no lock and no coroutine of its own per chunk.
    Task<shared::Expected<bool>> read_data(StreamWrapper::Reader::Guard& reader, Deadline deadline = {}) {
        return (*reader)->read_data(chunk_buffer_, deadline);
    }

    void set_nodelay(bool on) { stream_.set_nodelay(on); }
    // Shuts the socket down both ways (errors ignored) and marks the connection as shut down.
    void shutdown() {
        stream_.shutdown();
        shut_down_ = true;
    }
    // The chunk buffer becomes exactly size - 1 bytes (0 for a size of 0 or 1).
    void set_chunksize(std::uint32_t size) { chunk_buffer_.resize(size > 1 ? size - 1 : 0); }
    // Room for one payload of a chunk of `size` bytes, the buffer still empty.
    void reserve_chunk_buffer(std::uint32_t size) { chunk_buffer_.reserve(size > 1 ? size - 1 : 0); }

    bool shut_down() const { return shut_down_; }
    const Bytes& chunk_buffer() const { return chunk_buffer_; }
    StreamWrapper& stream() { return stream_; }

private:
    Bytes chunk_buffer_;
    StreamWrapper stream_;
    bool shut_down_ = false;
    // Reused for every message written: the owner is the only writer.
    Bytes write_buffer_;
};

}  // namespace protocol
