#pragma once
// One sink for everything the board notices about what the firmware does: accesses to registers that are
// not modelled or not clocked, features a model does not reproduce, converter overruns, display timing
// violations, ignored writes, resets. Each entry names its source (the block or part), a kind (a short,
// stable word), the instruction that caused it and the simulated time of its first occurrence, and counts
// its repetitions.
//
// Entries with the same source, kind, PC, address and detail are one entry. The first kMaxEntries distinct
// entries are kept; later distinct ones are only counted (dropped()). Each report costs one hash lookup,
// whatever the number of entries.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"

namespace ksim {

// Kinds used by more than one source; a model may use its own words too.
namespace diag {
inline constexpr std::string_view Unmodelled = "unmodelled";            // no such register, or a width not modelled
inline constexpr std::string_view ClockOff = "clock-off";               // the block's clock is off: read 0, write lost
inline constexpr std::string_view UnmodelledField = "unmodelled-field"; // a field the model does not reproduce was set
inline constexpr std::string_view Reserved = "reserved-write";          // reserved bits written with other than their reset value
inline constexpr std::string_view ReadOnly = "read-only-write";         // a write to a read-only register or field
}  // namespace diag

// A bus access that a diagnostic is about.
struct DiagAccess {
    uint32_t addr = 0;
    uint32_t value = 0;      // written value (0 for reads)
    uint8_t size = 4;
    bool write = false;
    friend bool operator==(const DiagAccess&, const DiagAccess&) = default;
    void walk_state(StateWalker& w)
    {
        w("addr", addr);
        w("value", value);
        w("size", size);
        w("write", write);
    }
};

struct Diagnostic {
    std::string source;                 // "ADC1", "TIM4", "SCS", "LCD", "BUS", ...
    std::string kind;
    std::string detail;                 // one line, may be empty
    uint32_t pc = 0;                    // instruction of the first occurrence; 0 when no instruction caused it
    Cycle first = 0;                    // core cycle of the first occurrence
    uint64_t count = 0;
    std::optional<DiagAccess> access;   // the access, for bus-level entries
    void walk_state(StateWalker& w)
    {
        w("source", source);
        w("kind", kind);
        w("detail", detail);
        w("pc", pc);
        w("first", first);
        w("count", count);
        w("access", access);
    }
};

class Diagnostics {
public:
    static constexpr size_t kMaxEntries = 1000;

    // Time comes from the bound clock; the PC from the access under way (set by the bus) or, outside
    // accesses, from the CPU's current PC.
    void bind_clock(const Clock& clock) { clock_ = &clock; }
    void set_pc_source(std::function<uint32_t()> pc) { pc_source_ = std::move(pc); }

    void report(std::string_view source, std::string_view kind, std::string detail = {},
                std::optional<DiagAccess> access = std::nullopt);
    // From a model: the PC of the bus access under way, 0 outside accesses. What a block notices in its own
    // events (a conversion that overran, a trigger it ignored) has no instruction of its own; the CPU's PC of
    // the moment would split one repeated event into as many entries as places the CPU happened to be.
    void report_model(std::string_view source, std::string_view kind, std::string detail = {});
    // The same for a source that reports one thing over and over (a converter ignoring every trigger): `memo`
    // remembers the entry of the last report without detail, so that a repetition costs no lookup. `kind`
    // must then be a constant (its address identifies it).
    struct Memo {
        const char* kind = nullptr;
        size_t kind_size = 0;
        uint32_t pc = 0;
        size_t index = 0;
        uint64_t generation = ~uint64_t{0};
    };
    void report_model(std::string_view source, std::string_view kind, std::string detail, Memo& memo);
    // Counts a repetition of the plain report `memo` remembers, if it is that one; false: report it in full.
    bool repeat(Memo& memo, std::string_view kind)
    {
        if (memo.generation != generation_ || memo.kind != kind.data() || memo.kind_size != kind.size() ||
            memo.pc != access_pc_.value_or(0) || memo.index >= entries_.size())
            return false;
        ++entries_[memo.index].count;
        return true;
    }
    // The same with the PC and time given.
    void report_at(std::string_view source, std::string_view kind, std::string detail, uint32_t pc, Cycle when,
                   std::optional<DiagAccess> access = std::nullopt);

    const std::vector<Diagnostic>& entries() const { return entries_; }
    // Occurrences of entries not kept (the entry limit was reached).
    uint64_t dropped() const { return dropped_; }
    uint64_t count(std::string_view source, std::string_view kind) const;   // occurrences of a source and kind
    void clear();
    // The entries and what was dropped, for a snapshot of the board; loading makes the blocks' memos stale.
    void walk_state(StateWalker& w);

    // The instruction of the bus access under way, if any.
    std::optional<uint32_t> access_pc() const { return access_pc_; }

    // The access being made while the bus dispatches it; restores the previous one when it ends.
    class Scope {
    public:
        Scope(Diagnostics& d, uint32_t pc) : d_(d), was_(d.access_pc_) { d_.access_pc_ = pc; }
        ~Scope() { d_.access_pc_ = was_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    private:
        Diagnostics& d_;
        std::optional<uint32_t> was_;
    };

private:
    uint32_t pc_now() const;
    // The entry a report went to, if it was kept.
    std::optional<size_t> add(std::string_view source, std::string_view kind, std::string detail, uint32_t pc,
                              Cycle when, std::optional<DiagAccess> access);

    const Clock* clock_ = nullptr;
    std::function<uint32_t()> pc_source_;
    std::optional<uint32_t> access_pc_;
    std::vector<Diagnostic> entries_;
    std::unordered_map<std::string, size_t> index_;
    std::string key_;   // reused: a repeated entry costs no allocation
    uint64_t dropped_ = 0;
    uint64_t generation_ = 0;   // bumped by clear(): memos of older entries are stale
};

}  // namespace ksim
