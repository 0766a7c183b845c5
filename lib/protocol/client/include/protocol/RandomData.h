#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "protocol/StreamWrapper.h"
#include "runtime/AsyncRwLock.h"

namespace protocol {

// The largest random data buffer a run may make: the server's chunk size times the buffer
// multiplier must stay within it.
inline constexpr std::uint64_t maxRandomDataSize = std::uint64_t(32) << 20;

// The run's random payload for the uplink chunks and the TCP pings, made once and shared by
// every connection of the run. Chunks are slices of it; nothing is copied or generated per
// chunk.
struct RandomData {
    Bytes bytes;
    // The chunk size the bytes were made for; empty until the first initialisation of the run
    // has filled them. A connection whose server announces another chunk size is refused, so
    // that no chunk is ever taken from beyond the end of the bytes.
    std::optional<std::uint32_t> chunksize;

    bool filled() const { return chunksize.has_value(); }
};

// Written only by an initialisation exchange (under the write lock); the uplink procedures
// take the read lock for a whole pass or test, the TCP pings for the copy of their payload.
using SharedRandomData = std::shared_ptr<runtime::RwLock<RandomData>>;

inline SharedRandomData make_random_data() { return std::make_shared<runtime::RwLock<RandomData>>(); }

// Appends `size` bytes of a fast, non-cryptographic pseudo-random sequence (seeded from the
// system's entropy source).
void append_random_bytes(Bytes& bytes, std::size_t size);

// The payload length of a chunk of `chunksize` bytes on the wire (the flag byte is the rest);
// 0 for a chunk size of 0 or 1, as the connection's chunk buffer has it.
constexpr std::size_t chunk_payload_length(std::uint32_t chunksize) { return chunksize > 1 ? chunksize - 1 : 0; }

// Walks the random bytes chunk by chunk for the uplink: each payload is `payload_length`
// bytes at the current offset, and the walk starts over at 0 when the next payload would pass
// the end. The caller has checked that one payload fits.
class PayloadCursor {
public:
    PayloadCursor(std::span<const std::uint8_t> bytes, std::size_t payload_length)
        : bytes_(bytes), length_(payload_length) {}

    std::span<const std::uint8_t> current() const { return bytes_.subspan(offset_, length_); }
    void advance() {
        offset_ += length_;
        if (offset_ + length_ > bytes_.size()) {
            offset_ = 0;
        }
    }
    std::size_t offset() const { return offset_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t length_;
    std::size_t offset_ = 0;
};

}  // namespace protocol
