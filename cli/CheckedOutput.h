#pragma once

// Standard output that keeps why a write failed: std::cout itself only keeps
// that one did, and errno is long gone by the time the program asks.

#include <mutex>
#include <optional>
#include <streambuf>
#include <string>

namespace tervane::vyl_measure {

// The buffer under std::cout for the rest of the process. Any thread may
// write: each operation holds the buffer's lock. A failed write ends the
// output: what comes after it is dropped, as std::cout drops it once it is bad.
class CheckedOutput : public std::streambuf {
public:
    // Puts a buffer under std::cout once; it is never destroyed, so that the
    // stream's last flush at exit still finds it.
    static CheckedOutput& install();

    // Flushes what is pending; the system's reason of the first failed write, or nothing.
    std::optional<std::string> failure();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize size) override;
    int sync() override;

private:
    CheckedOutput() = default;
    // Under mutex_: writes what is pending; false once a write has failed.
    bool flushPending();

    std::mutex mutex_;
    std::string pending_;
    std::optional<int> error_;
};

}  // namespace tervane::vyl_measure
