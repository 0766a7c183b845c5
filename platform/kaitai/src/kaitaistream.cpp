#include "kaitai/kaitaistream.h"

#include <utility>

namespace kaitai {

kstream::kstream(std::string data) : data_(std::move(data)) {}

void kstream::require(std::uint64_t count) const {
    if (count > data_.size() - pos_) {
        throw end_of_stream_error("read of " + std::to_string(count) + " bytes at position " + std::to_string(pos_) +
                                  " passes the end of a stream of " + std::to_string(data_.size()) + " bytes");
    }
}

void kstream::seek(std::uint64_t position) {
    if (position > data_.size()) {
        throw end_of_stream_error("seek to " + std::to_string(position) + " passes the end of a stream of " +
                                  std::to_string(data_.size()) + " bytes");
    }
    pos_ = position;
    align_to_byte();
}

std::uint8_t kstream::read_u1() {
    require(1);
    return static_cast<std::uint8_t>(data_[pos_++]);
}

std::uint16_t kstream::read_u2be() {
    require(2);
    const auto high = static_cast<std::uint8_t>(data_[pos_]);
    const auto low = static_cast<std::uint8_t>(data_[pos_ + 1]);
    pos_ += 2;
    return static_cast<std::uint16_t>((high << 8) | low);
}

std::uint32_t kstream::read_u4be() {
    require(4);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(data_[pos_ + i]);
    }
    pos_ += 4;
    return value;
}

std::uint64_t kstream::read_bits_int_be(int count) {
    if (count < 1 || count > 64) {
        throw std::invalid_argument("bit count " + std::to_string(count) + " is outside 1 to 64");
    }
    // Bytes still needed beyond the pending bits; checked before anything is taken.
    const int missing = count - bitsLeft_;
    if (missing > 0) {
        require(static_cast<std::uint64_t>((missing + 7) / 8));
    }
    std::uint64_t value = 0;
    int wanted = count;
    while (wanted > 0) {
        if (bitsLeft_ == 0) {
            bits_ = static_cast<std::uint8_t>(data_[pos_++]);
            bitsLeft_ = 8;
        }
        const int take = wanted < bitsLeft_ ? wanted : bitsLeft_;
        const std::uint64_t part = (bits_ >> (bitsLeft_ - take)) & ((std::uint64_t{1} << take) - 1);
        value = (value << take) | part;
        bitsLeft_ -= take;
        wanted -= take;
    }
    return value;
}

void kstream::align_to_byte() {
    bits_ = 0;
    bitsLeft_ = 0;
}

std::string kstream::read_bytes(std::size_t count) {
    require(count);
    std::string bytes = data_.substr(pos_, count);
    pos_ += count;
    return bytes;
}

}  // namespace kaitai
