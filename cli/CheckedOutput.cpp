#include "CheckedOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace tervane::vyl_measure {

namespace {

// Pending text beyond this goes out without waiting for a flush.
constexpr std::size_t flushAt = 64 * 1024;

}  // namespace

CheckedOutput& CheckedOutput::install() {
    static CheckedOutput* const output = [] {
        auto* made = new CheckedOutput;
        std::cout.flush();
        std::cout.rdbuf(made);
        return made;
    }();
    return *output;
}

std::optional<std::string> CheckedOutput::failure() {
    std::lock_guard lock(mutex_);
    flushPending();
    if (!error_) return std::nullopt;
    return std::string(std::strerror(*error_));
}

CheckedOutput::int_type CheckedOutput::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    if (error_) return traits_type::eof();
    pending_ += traits_type::to_char_type(c);
    if (pending_.size() >= flushAt && !flushPending()) return traits_type::eof();
    return c;
}

std::streamsize CheckedOutput::xsputn(const char* text, std::streamsize size) {
    std::lock_guard lock(mutex_);
    if (error_) return 0;
    pending_.append(text, static_cast<std::size_t>(size));
    if (pending_.size() >= flushAt && !flushPending()) return 0;
    return size;
}

int CheckedOutput::sync() {
    std::lock_guard lock(mutex_);
    return flushPending() ? 0 : -1;
}

bool CheckedOutput::flushPending() {
    if (error_) return false;
    std::size_t written = 0;
    while (written < pending_.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, pending_.data() + written, pending_.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            pending_.clear();
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    pending_.clear();
    return true;
}

}  // namespace tervane::vyl_measure
