// Heap allocation counter, loaded with LD_PRELOAD into a program that is not built for it:
// counts the calls of malloc, calloc, realloc, aligned_alloc, posix_memalign, memalign and of
// every operator new, and writes the counts as one JSON line to the file named by
// VYL_ALLOC_COUNT_FILE when the process exits and, when VYL_ALLOC_COUNT_SIGNAL names a signal
// number, each time that signal arrives (for servers that run on: the caller takes the
// difference of two dumps).
//
// The allocations themselves go to glibc's own allocator (__libc_*), so free() stays glibc's and
// nothing else changes in the program; the counters are relaxed atomics, safe from every thread
// and from the signal handler. operator new ends in malloc (or aligned_alloc), so "total" counts
// the C functions only and "new" says how many of them came through operator new.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

enum Kind { kMalloc, kCalloc, kRealloc, kAlignedAlloc, kPosixMemalign, kMemalign, kNew, kKinds };
static const char* const kind_names[kKinds] = {"malloc",         "calloc",   "realloc", "aligned_alloc",
                                               "posix_memalign", "memalign", "new"};
static atomic_ulong counts[kKinds];
// Copied at load time: the environment may change while the program runs.
static char dump_path[4096];

static void count(enum Kind kind) { atomic_fetch_add_explicit(&counts[kind], 1, memory_order_relaxed); }

void* malloc(size_t size) {
    count(kMalloc);
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    count(kCalloc);
    return __libc_calloc(n, size);
}

void* realloc(void* old, size_t size) {
    count(kRealloc);
    return __libc_realloc(old, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count(kAlignedAlloc);
    return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
    count(kMemalign);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    count(kPosixMemalign);
    if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* p = __libc_memalign(alignment, size);
    if (p == NULL) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

// operator new and its variants: counted, then the C++ library's own (which throws as it must).
// Resolved on first use, since a library's static initialiser may allocate before ours runs.
#define FORWARD_NEW(symbol, params, args)                                                   \
    void* symbol params {                                                                   \
        static void* (*_Atomic next) params = NULL;                                         \
        void* (*fn) params = atomic_load_explicit(&next, memory_order_relaxed);             \
        if (fn == NULL) {                                                                   \
            fn = (void* (*) params)dlsym(RTLD_NEXT, #symbol);                               \
            if (fn == NULL) abort();                                                        \
            atomic_store_explicit(&next, fn, memory_order_relaxed);                         \
        }                                                                                   \
        count(kNew);                                                                        \
        return fn args;                                                                     \
    }

FORWARD_NEW(_Znwm, (size_t n), (n))
FORWARD_NEW(_Znam, (size_t n), (n))
FORWARD_NEW(_ZnwmRKSt9nothrow_t, (size_t n, const void* t), (n, t))
FORWARD_NEW(_ZnamRKSt9nothrow_t, (size_t n, const void* t), (n, t))
FORWARD_NEW(_ZnwmSt11align_val_t, (size_t n, size_t a), (n, a))
FORWARD_NEW(_ZnamSt11align_val_t, (size_t n, size_t a), (n, a))
FORWARD_NEW(_ZnwmSt11align_val_tRKSt9nothrow_t, (size_t n, size_t a, const void* t), (n, a, t))
FORWARD_NEW(_ZnamSt11align_val_tRKSt9nothrow_t, (size_t n, size_t a, const void* t), (n, a, t))

// Only async-signal-safe calls below: the dump also runs in a signal handler.
static size_t append(char* out, size_t at, size_t cap, const char* text) {
    while (*text != '\0' && at < cap) out[at++] = *text++;
    return at;
}

static size_t append_number(char* out, size_t at, size_t cap, unsigned long value) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && at < cap) out[at++] = digits[--n];
    return at;
}

static void dump(void) {
    if (dump_path[0] == '\0') return;
    const int saved_errno = errno;
    char line[512];
    const size_t cap = sizeof line;
    size_t at = append(line, 0, cap, "{");
    unsigned long total = 0;
    for (int k = 0; k < kKinds; ++k) {
        const unsigned long value = atomic_load_explicit(&counts[k], memory_order_relaxed);
        if (k != kNew) total += value;
        at = append(line, at, cap, "\"");
        at = append(line, at, cap, kind_names[k]);
        at = append(line, at, cap, "\": ");
        at = append_number(line, at, cap, value);
        at = append(line, at, cap, ", ");
    }
    at = append(line, at, cap, "\"total\": ");
    at = append_number(line, at, cap, total);
    at = append(line, at, cap, "}\n");
    // Written whole to a new file and renamed over the old one: a reader never sees half a line.
    char temp[sizeof dump_path + 8];
    size_t t = append(temp, 0, sizeof temp - 1, dump_path);
    t = append(temp, t, sizeof temp - 1, ".part");
    temp[t] = '\0';
    const int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const ssize_t written = write(fd, line, at);
        close(fd);
        if (written == (ssize_t)at) rename(temp, dump_path);
    }
    errno = saved_errno;
}

static void on_signal(int number) {
    (void)number;
    dump();
}

__attribute__((constructor)) static void start_counting(void) {
    const char* path = getenv("VYL_ALLOC_COUNT_FILE");
    if (path == NULL || strlen(path) >= sizeof dump_path) return;
    strcpy(dump_path, path);
    const char* signal_text = getenv("VYL_ALLOC_COUNT_SIGNAL");
    if (signal_text != NULL) {
        const int number = atoi(signal_text);
        if (number > 0 && number < NSIG) {
            struct sigaction action;
            memset(&action, 0, sizeof action);
            action.sa_handler = on_signal;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            sigaction(number, &action, NULL);
        }
    }
}

__attribute__((destructor)) static void stop_counting(void) { dump(); }
