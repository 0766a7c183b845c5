#include "protocol/RandomData.h"

#include <cstring>
#include <random>

namespace protocol {

namespace {

// splitmix64: eight bytes per step and good enough spread for payload that nobody inspects;
// it fills the largest buffer (32 MiB) in a few milliseconds.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

}  // namespace

void append_random_bytes(Bytes& bytes, std::size_t size) {
    std::random_device entropy;
    SplitMix64 random((std::uint64_t(entropy()) << 32) ^ entropy());
    const std::size_t start = bytes.size();
    bytes.resize(start + size);
    std::uint8_t* out = bytes.data() + start;
    std::size_t left = size;
    while (left > 0) {
        const std::uint64_t word = random.next();
        const std::size_t n = left < sizeof(word) ? left : sizeof(word);
        std::memcpy(out, &word, n);
        out += n;
        left -= n;
    }
}

}  // namespace protocol
