#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace shared {

// The error half of an Expected, kept apart so that a value of the same type as the error
// (a text result with a text error) is never mistaken for a failure.
template <class E>
struct Unexpected {
    E error;
};

// The speed-test layers report failures as values holding a text; callers pass the text on
// unchanged or behind a fixed prefix.
inline Unexpected<std::string> fail(std::string message) {
    return Unexpected<std::string>{std::move(message)};
}

template <class E>
Unexpected<E> unexpected(E error) {
    return Unexpected<E>{std::move(error)};
}

// Thrown when the value of a failure, or the error of a success, is read: a programming error.
class BadExpectedAccess : public std::logic_error {
public:
    BadExpectedAccess() : std::logic_error("bad Expected access") {}
};

// A value or an error. Hand-made storage (a flag and a union) rather than std::variant: GCC 12
// reports false "may be used uninitialized" warnings for moved variants in sanitizer builds.
template <class T, class E = std::string>
class [[nodiscard]] Expected {
public:
    Expected(T value) : hasValue_(true) { std::construct_at(&value_, std::move(value)); }
    template <class G>
    Expected(Unexpected<G> failure) : hasValue_(false) {
        std::construct_at(&error_, std::move(failure.error));
    }
    Expected(const Expected& other) : hasValue_(other.hasValue_) {
        if (hasValue_) {
            std::construct_at(&value_, other.value_);
        } else {
            std::construct_at(&error_, other.error_);
        }
    }
    Expected(Expected&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                        std::is_nothrow_move_constructible_v<E>)
        : hasValue_(other.hasValue_) {
        if (hasValue_) {
            std::construct_at(&value_, std::move(other.value_));
        } else {
            std::construct_at(&error_, std::move(other.error_));
        }
    }
    Expected& operator=(const Expected& other) {
        if (this != &other) {
            Expected copy(other);
            destroy();
            constructFrom(std::move(copy));
        }
        return *this;
    }
    Expected& operator=(Expected&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                                   std::is_nothrow_move_constructible_v<E>) {
        if (this != &other) {
            destroy();
            constructFrom(std::move(other));
        }
        return *this;
    }
    ~Expected() { destroy(); }

    bool has_value() const noexcept { return hasValue_; }
    explicit operator bool() const noexcept { return hasValue_; }

    T& value() & { return checkedValue(), value_; }
    const T& value() const& { return checkedValue(), value_; }
    T&& value() && { return checkedValue(), std::move(value_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return checkedError(), error_; }
    E&& error() && { return checkedError(), std::move(error_); }

    friend bool operator==(const Expected& a, const Expected& b) {
        if (a.hasValue_ != b.hasValue_) {
            return false;
        }
        return a.hasValue_ ? a.value_ == b.value_ : a.error_ == b.error_;
    }

private:
    void checkedValue() const {
        if (!hasValue_) {
            throw BadExpectedAccess();
        }
    }
    void checkedError() const {
        if (hasValue_) {
            throw BadExpectedAccess();
        }
    }
    void destroy() {
        if (hasValue_) {
            std::destroy_at(&value_);
        } else {
            std::destroy_at(&error_);
        }
    }
    void constructFrom(Expected&& other) {
        hasValue_ = other.hasValue_;
        if (hasValue_) {
            std::construct_at(&value_, std::move(other.value_));
        } else {
            std::construct_at(&error_, std::move(other.error_));
        }
    }

    bool hasValue_;
    union {
        T value_;
        E error_;
    };
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <class G>
    Expected(Unexpected<G> failure) : error_(std::move(failure.error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    const E& error() const& {
        if (!error_) {
            throw BadExpectedAccess();
        }
        return *error_;
    }
    E&& error() && {
        if (!error_) {
            throw BadExpectedAccess();
        }
        return std::move(*error_);
    }

    friend bool operator==(const Expected&, const Expected&) = default;

private:
    std::optional<E> error_;
};

}  // namespace shared
