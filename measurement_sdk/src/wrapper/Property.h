#pragma once

// The properties of the host-facing value holders: each one a getter named
// after the property, a setter "set" + Name, and a backing member "_" + name
// that starts as nil, 0 or false. Plain values: no locking (an object is
// filled on one thread and handed on whole).

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#define VYL_WRAPPER_PROPERTY(Type, name, setter)                \
public:                                                         \
    const Type& name() const noexcept { return _##name; }       \
    void setter(Type value) { _##name = std::move(value); }     \
                                                                \
private:                                                        \
    Type _##name {}

namespace tervane::wrapper {

// An array of result objects, or nil.
template <class T>
using ObjectArray = std::optional<std::vector<std::shared_ptr<T>>>;

}  // namespace tervane::wrapper
