// A program whose allocations are known: N calls of each allocation function, then an exit
// that runs the exit handlers or, with "signal SIG", a signal and an _exit that skips them.
#include <csignal>
#include <cstdlib>
#include <new>
#include <string>

#include <malloc.h>
#include <unistd.h>

namespace {
// Escapes every pointer, so that no allocation is optimised away.
void* volatile sink = nullptr;
}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 0;
    for (int i = 0; i < n; ++i) {
        sink = std::malloc(32);
        sink = std::realloc(sink, 4096);
        std::free(sink);
        sink = std::calloc(4, 8);
        std::free(sink);
        sink = std::aligned_alloc(64, 64);
        std::free(sink);
        void* p = nullptr;
        if (posix_memalign(&p, 64, 64) == 0) sink = p;
        std::free(p);
        sink = memalign(64, 64);
        std::free(sink);
        int* object = new int(i);
        sink = object;
        delete object;
    }
    if (argc > 3 && std::string(argv[2]) == "signal") {
        std::raise(std::atoi(argv[3]));
        _exit(0);
    }
    return 0;
}
