// The TLS library's blocks from the per-thread cache. The cache is installed first thing in this
// program's own main, as a program does it, before the TLS library has allocated anything.

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "protocol/TlsBlockCache.h"

namespace {

bool installedAtStart = false;

void fill(void* block, std::size_t size, std::uint8_t seed) {
    auto* bytes = static_cast<std::uint8_t*>(block);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
    }
}

bool holds(const void* block, std::size_t size, std::uint8_t seed) {
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(seed + i * 13)) {
            return false;
        }
    }
    return true;
}

TEST(TlsBlockCacheTest, TakesOverBeforeTheLibraryHasAllocatedAndStaysOnceItHas) {
    EXPECT_TRUE(installedAtStart);
    void* block = OPENSSL_malloc(16);
    ASSERT_NE(block, nullptr);
    // A second call changes nothing: the blocks already out stay the cache's.
    EXPECT_TRUE(protocol::cache_tls_library_blocks());
    OPENSSL_free(block);
}

TEST(TlsBlockCacheTest, AGivenBackSmallBlockIsTakenAgain) {
    void* first = OPENSSL_malloc(24);
    ASSERT_NE(first, nullptr);
    OPENSSL_free(first);
    void* second = OPENSSL_zalloc(40);
    EXPECT_EQ(second, first);
    std::vector<std::uint8_t> zeros(40, 0);
    EXPECT_EQ(std::memcmp(second, zeros.data(), zeros.size()), 0);
    OPENSSL_free(second);
}

TEST(TlsBlockCacheTest, BlocksKeepTheirBytesWhenTheyGrowAndShrink) {
    struct Case {
        const char* name;
        std::size_t from;
        std::size_t to;
    };
    const Case cases[] = {
        {"within a cached block", 10, 60},  {"cached to heap", 40, 100},  {"heap to larger heap", 100, 5000},
        {"heap to cached", 5000, 30},       {"heap shrinks", 5000, 200},  {"the largest cached size", 64, 64},
        {"just past it", 64, 65},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* block = OPENSSL_malloc(c.from);
        ASSERT_NE(block, nullptr);
        fill(block, c.from, 7);
        void* moved = OPENSSL_realloc(block, c.to);
        ASSERT_NE(moved, nullptr);
        EXPECT_TRUE(holds(moved, std::min(c.from, c.to), 7));
        fill(moved, c.to, 9);
        EXPECT_TRUE(holds(moved, c.to, 9));
        OPENSSL_free(moved);
    }
    void* made = OPENSSL_realloc(nullptr, 20);
    ASSERT_NE(made, nullptr);
    fill(made, 20, 1);
    OPENSSL_free(made);
}

// Blocks taken on one thread and given back on another, more than a cache keeps; every thread's
// cache goes back to the heap when the thread ends (the leak check of the sanitizer build sees it).
TEST(TlsBlockCacheTest, BlocksGoBackOnAnotherThread) {
    std::vector<void*> blocks;
    std::thread taker([&] {
        for (int i = 0; i < 1000; ++i) {
            void* block = OPENSSL_malloc(static_cast<std::size_t>(8 + i % 57));
            fill(block, 8, static_cast<std::uint8_t>(i));
            blocks.push_back(block);
        }
    });
    taker.join();
    std::thread giver([&] {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_TRUE(holds(blocks[i], 8, static_cast<std::uint8_t>(i)));
            OPENSSL_free(blocks[i]);
        }
        for (int i = 0; i < 100; ++i) {
            void* block = OPENSSL_malloc(48);
            fill(block, 48, 3);
            EXPECT_TRUE(holds(block, 48, 3));
            OPENSSL_free(block);
        }
    });
    giver.join();
}

}  // namespace

int main(int argc, char** argv) {
    installedAtStart = protocol::cache_tls_library_blocks();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
