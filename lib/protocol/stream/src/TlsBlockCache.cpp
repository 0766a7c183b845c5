#include "protocol/TlsBlockCache.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace protocol {

namespace {

// Every block carries its capacity in front of it, so that free and realloc know it; the header
// keeps the heap's alignment for what follows.
struct alignas(std::max_align_t) Header {
    std::size_t capacity;
};

// Blocks of up to this many bytes are cached; the record layer's are a few dozen bytes.
constexpr std::size_t cachedCapacity = 64;
// At most this many free blocks per thread: a record needs three at a time.
constexpr unsigned maxCachedBlocks = 32;

struct FreeBlock {
    FreeBlock* next;
};

// Trivially destructible, so that it can still be reached while the thread ends (the TLS
// library frees its per-thread state late).
struct Cache {
    FreeBlock* head = nullptr;
    unsigned count = 0;
    bool closed = false;
};
thread_local Cache cache;

// Gives the cached blocks back to the heap when the thread ends; later blocks go straight there.
struct CacheOwner {
    CacheOwner() = default;
    CacheOwner(const CacheOwner&) = delete;
    CacheOwner& operator=(const CacheOwner&) = delete;
    ~CacheOwner() {
        cache.closed = true;
        while (cache.head != nullptr) {
            FreeBlock* block = cache.head;
            cache.head = block->next;
            std::free(reinterpret_cast<Header*>(block) - 1);
        }
        cache.count = 0;
    }
};
thread_local CacheOwner owner;

Header* header_of(void* block) { return static_cast<Header*>(block) - 1; }

void* from_heap(std::size_t capacity) {
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + capacity));
    if (header == nullptr) {
        return nullptr;
    }
    header->capacity = capacity;
    return header + 1;
}

void* take(std::size_t size, const char*, int) {
    if (size <= cachedCapacity) {
        if (FreeBlock* block = cache.head) {
            cache.head = block->next;
            --cache.count;
            return block;
        }
        return from_heap(cachedCapacity);
    }
    return from_heap(size);
}

void give_back(void* block, const char*, int) {
    if (block == nullptr) {
        return;
    }
    Header* header = header_of(block);
    if (header->capacity == cachedCapacity && !cache.closed && cache.count < maxCachedBlocks) {
        // Touching the owner makes sure this thread's cache is emptied when the thread ends.
        static_cast<void>(&owner);
        auto* free_block = static_cast<FreeBlock*>(block);
        free_block->next = cache.head;
        cache.head = free_block;
        ++cache.count;
        return;
    }
    std::free(header);
}

void* resize(void* block, std::size_t size, const char* file, int line) {
    if (block == nullptr) {
        return take(size, file, line);
    }
    if (size == 0) {
        give_back(block, file, line);
        return nullptr;
    }
    const std::size_t capacity = header_of(block)->capacity;
    if (size <= capacity && (capacity == cachedCapacity || size > cachedCapacity)) {
        return block;
    }
    void* grown = take(size, file, line);
    if (grown == nullptr) {
        return nullptr;
    }
    std::memcpy(grown, block, std::min(capacity, size));
    give_back(block, file, line);
    return grown;
}

}  // namespace

bool cache_tls_library_blocks() {
    CRYPTO_malloc_fn current = nullptr;
    CRYPTO_get_mem_functions(&current, nullptr, nullptr);
    if (current == &take) {
        return true;
    }
    return CRYPTO_set_mem_functions(&take, &resize, &give_back) == 1;
}

}  // namespace protocol
