#pragma once
// Data watchpoints as a core's debug controls take them, and the access a core reports for one. The
// debugger's protocol numbers its kinds its own way; its adapter maps them to these.
#include <cstdint>

#include "util/state.h"

namespace ksim {

// What a watchpoint catches: reads, writes, or both.
enum class WatchKind : uint8_t { Read = 1, Write = 2, Access = 3 };   // bit 0 reads, bit 1 writes

struct Watchpoint {
    uint32_t addr = 0;
    uint32_t len = 1;
    WatchKind kind = WatchKind::Write;
    bool operator==(const Watchpoint&) const = default;
    void walk_state(StateWalker& w)
    {
        w("addr", addr);
        w("len", len);
        w("kind", kind);
    }
    bool reads() const { return kind != WatchKind::Write; }
    bool writes() const { return kind != WatchKind::Read; }
    // An access of `size` bytes at `at` of this kind that overlaps the range.
    bool catches(bool write, uint32_t at, unsigned size) const
    {
        return (write ? writes() : reads()) && uint64_t{at} + size > addr && at < uint64_t{addr} + len;
    }
};

struct WatchHit {
    Watchpoint watch;      // the watchpoint that matched
    uint32_t pc = 0;       // the instruction that made the access
    uint32_t addr = 0;     // the address accessed
    unsigned size = 0;     // bytes
    uint32_t value = 0;    // the value read, or for a write the value written
    bool write = false;
    void walk_state(StateWalker& w)
    {
        w("watch", watch);
        w("pc", pc);
        w("addr", addr);
        w("size", size);
        w("value", value);
        w("write", write);
    }
};

}  // namespace ksim
