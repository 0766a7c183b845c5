#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kaitai {

// Thrown when a read or a seek would go past the end of the stream. Nothing is
// consumed by the failed call.
class end_of_stream_error : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// Thrown by a parser whose input contradicts its format (a field with a value
// the format forbids).
class validation_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A byte stream over one complete buffer (a datagram, a file read whole),
// with the reading calls of the Kaitai Struct runtime that our parsers use.
// Every read is checked against the buffer's end and throws
// end_of_stream_error instead of reading past it.
//
// Bit reads (read_bits_int_be) take the bits of whole bytes, most significant
// first; the unused rest of a byte stays for the next bit read until
// align_to_byte() drops it. Byte reads and pos() work on whole bytes: the bytes
// a bit read has started count as consumed.
//
// Not thread-safe; one parser reads one stream.
class kstream {
public:
    explicit kstream(std::string data);

    kstream(const kstream&) = delete;
    kstream& operator=(const kstream&) = delete;

    std::uint64_t size() const { return data_.size(); }
    std::uint64_t pos() const { return pos_; }
    bool is_eof() const { return pos_ >= data_.size() && bitsLeft_ == 0; }

    // Moves to byte `position` (at most size()) and drops pending bits.
    void seek(std::uint64_t position);

    std::uint8_t read_u1();
    std::uint16_t read_u2be();
    std::uint32_t read_u4be();

    // The next `count` bits (1 to 64), as an unsigned big-endian number.
    std::uint64_t read_bits_int_be(int count);
    void align_to_byte();

    std::string read_bytes(std::size_t count);

private:
    // Fails unless `count` more bytes lie between pos_ and the end.
    void require(std::uint64_t count) const;

    std::string data_;
    std::uint64_t pos_ = 0;
    // Bits taken from bytes already consumed and not yet handed out, in the
    // low `bitsLeft_` bits of `bits_`.
    std::uint64_t bits_ = 0;
    int bitsLeft_ = 0;
};

}  // namespace kaitai
