#pragma once

// The TLS library takes a few small blocks from the heap for every record it seals or opens and
// gives them back at once (its record writer's bookkeeping). This gives it blocks from a small
// per-thread cache instead, so that a transfer over TLS costs no heap allocation per record.
//
// The TLS library takes its memory functions only before it has allocated anything: a program
// calls this first thing in main, before any TLS context exists. Returns false when it came too
// late; the library then keeps allocating from the heap, which works just the same. Calling it
// again once it is installed changes nothing.
//
// Threads: any; blocks may be given back on another thread than the one that took them.

namespace protocol {

bool cache_tls_library_blocks();

}  // namespace protocol
