#pragma once

#include "kaitai/kaitaistream.h"

namespace kaitai {

// Base of every parsed structure: the stream it reads from. The stream is
// borrowed and has to outlive the structure's parse (and any instance value
// computed later from it).
class kstruct {
public:
    explicit kstruct(kstream* io) : m__io(io) {}
    virtual ~kstruct() = default;

    kstruct(const kstruct&) = delete;
    kstruct& operator=(const kstruct&) = delete;

    kstream* _io() const { return m__io; }

protected:
    kstream* m__io;
};

}  // namespace kaitai
