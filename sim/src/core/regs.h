#pragma once
// Register blocks declared as tables.
//
// Each register is one row: offset, name, reset value, its fields (bit range and access) and the model's
// hooks for behaviour. A write goes through the access rules of its fields before the model's hook sees it;
// reserved bits written with other than their reset value, writes to read-only registers and fields the
// model does not reproduce are reported to the block's diagnostics from the same rows. Bits no field
// covers are reserved.
//
//   constexpr regs::Field kCr1[] = {regs::rw("CEN", 0), regs::tag("DIR", 4, 1, "counts up only"), ...};
//   constexpr regs::Register<TimerReg> kRows[] = {
//       {.id = CR1, .offset = 0x00, .name = "CR1", .fields = kCr1, .on_write = regs::on_write<&Timer::on_cr1>}, ...};
//   constexpr auto kTable = regs::table<0x50, regs::slots(kRows)>(kRows);
//
// A register's value lives in the block's slot array (slot = the model's typed register number; an array
// of registers takes consecutive slots). Registers whose value is the model's state rather than stored bits
// (a counter, an input level) have a `get` hook, used by reads and peeks alike; a read's side effect (a flag
// cleared by reading) is a separate `after_read` hook that a peek never calls. Each table compiles, per
// row, to a read, a peek and a write with its masks and hooks fixed at compile time (Compiled), so an
// access costs one decode and one indirect call, as a case of a hand-written switch would.
#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/diagnostics.h"
#include "core/peripheral.h"

namespace ksim::regs {

enum class Access : uint8_t {
    ReadWrite,     // rw
    ReadOnly,      // r: set by the hardware; writes are ignored
    Write1Clear,   // rc_w1: writing 1 clears the bit, 0 leaves it
    Write0Clear,   // rc_w0: writing 0 clears the bit, 1 leaves it
    WriteOnly,     // w: acts through the write hook; the stored bit is the model's (0 unless it sets one, as SWSTART)
    Reserved,      // reads as its reset value; writing another value is reported
    RazWi,         // read as zero, write ignored, by design (unimplemented priority bits and interrupt lines)
    NotModelled,   // stored and read back, but the model does not reproduce it: a change away from reset is reported
};

struct Field {
    std::string_view name;
    uint8_t lsb = 0;
    uint8_t width = 1;
    Access access = Access::ReadWrite;
    uint32_t odd_values = 0;        // values (bit v: value v) of a rw field the model does not reproduce
    std::string_view note = {};     // what the model does instead, for the report

    constexpr uint32_t mask() const { return (width >= 32 ? ~0u : (1u << width) - 1u) << lsb; }
    constexpr uint32_t value_in(uint32_t reg) const { return (reg & mask()) >> lsb; }
};

constexpr Field rw(std::string_view name, unsigned lsb, unsigned width = 1)
{
    return {name, static_cast<uint8_t>(lsb), static_cast<uint8_t>(width), Access::ReadWrite};
}
constexpr Field ro(std::string_view name, unsigned lsb, unsigned width = 1)
{
    return {name, static_cast<uint8_t>(lsb), static_cast<uint8_t>(width), Access::ReadOnly};
}
constexpr Field w1c(std::string_view name, unsigned lsb, unsigned width = 1)
{
    return {name, static_cast<uint8_t>(lsb), static_cast<uint8_t>(width), Access::Write1Clear};
}
constexpr Field w0c(std::string_view name, unsigned lsb, unsigned width = 1)
{
    return {name, static_cast<uint8_t>(lsb), static_cast<uint8_t>(width), Access::Write0Clear};
}
constexpr Field wo(std::string_view name, unsigned lsb, unsigned width = 1)
{
    return {name, static_cast<uint8_t>(lsb), static_cast<uint8_t>(width), Access::WriteOnly};
}
constexpr Field res(unsigned lsb, unsigned width = 1)
{
    return {"reserved", static_cast<uint8_t>(lsb), static_cast<uint8_t>(width), Access::Reserved};
}
constexpr Field razwi(std::string_view name, unsigned lsb, unsigned width = 1)
{
    return {name, static_cast<uint8_t>(lsb), static_cast<uint8_t>(width), Access::RazWi};
}
// A field the model keeps but does not act on.
constexpr Field tag(std::string_view name, unsigned lsb, unsigned width, std::string_view note)
{
    return {name, static_cast<uint8_t>(lsb), static_cast<uint8_t>(width), Access::NotModelled, 0, note};
}
// A rw field some of whose values the model does not reproduce.
constexpr Field rw_except(std::string_view name, unsigned lsb, unsigned width, uint32_t odd_values,
                          std::string_view note)
{
    return {name, static_cast<uint8_t>(lsb), static_cast<uint8_t>(width), Access::ReadWrite, odd_values, note};
}
constexpr uint32_t values(std::initializer_list<unsigned> vs)
{
    uint32_t m = 0;
    for (unsigned v : vs) m |= 1u << v;
    return m;
}

// What a write hook is told.
struct WriteEvent {
    std::string_view name;   // the register's (an array's, without the element number)
    unsigned index;          // element of a register array (0 for a single register)
    uint32_t value;          // what the register holds now, after the fields' access rules
    uint32_t old;            // what it held before
    uint32_t written;        // the bits the bus wrote to defined fields (write-only ones included)
    uint32_t lanes;          // byte lanes of the access (0xFFFF'FFFF for a word)
};

// Access widths a register takes (every register takes words).
enum Width : uint8_t { Byte = 1, Half = 2, Word = 4, AnyWidth = 7 };

class RegisterFile;
using GetFn = uint32_t (*)(const RegisterFile&, unsigned index);   // value from the model's state
using ReadFn = void (*)(RegisterFile&, unsigned index);            // side effect of a bus read
using WriteFn = void (*)(RegisterFile&, const WriteEvent&);

// One row of a model's table as it declares it.
template <class Id>
struct Register {
    Id id{};                        // the model's typed number for it: its first slot
    uint16_t offset = 0;
    std::string_view name;
    uint32_t reset = 0;
    std::span<const Field> fields;
    uint8_t count = 1;              // an array of `count` registers at offset + 4 * i
    uint8_t first = 0;              // number of element 0 in reports (CCR1: 1)
    uint8_t widths = Word;
    GetFn get = nullptr;
    ReadFn after_read = nullptr;
    WriteFn on_write = nullptr;
};

// Hooks from the model's member functions: .get = regs::get<&Timer::get_cnt>, and so on.
template <class>
struct member_of;
template <class O, class R, class... A>
struct member_of<R (O::*)(A...) const> {
    using type = O;
};
template <class O, class R, class... A>
struct member_of<R (O::*)(A...)> {
    using type = O;
};
template <auto Fn>
uint32_t get_thunk(const RegisterFile& f, unsigned i)
{
    return (static_cast<const typename member_of<decltype(Fn)>::type&>(f).*Fn)(i);
}
template <auto Fn>
void read_thunk(RegisterFile& f, unsigned i)
{
    (static_cast<typename member_of<decltype(Fn)>::type&>(f).*Fn)(i);
}
template <auto Fn>
void write_thunk(RegisterFile& f, const WriteEvent& w)
{
    (static_cast<typename member_of<decltype(Fn)>::type&>(f).*Fn)(w);
}
template <auto Fn>
inline constexpr GetFn get = &get_thunk<Fn>;
template <auto Fn>
inline constexpr ReadFn after_read = &read_thunk<Fn>;
template <auto Fn>
inline constexpr WriteFn on_write = &write_thunk<Fn>;

// A row as the table keeps it, and its field masks by access.
struct Row {
    uint8_t id = 0;
    uint8_t count = 1, first = 0, widths = Word;
    uint16_t offset = 0;
    uint32_t reset = 0;
    std::string_view name;
    std::span<const Field> fields;
    GetFn get = nullptr;
    ReadFn after_read = nullptr;
    WriteFn on_write = nullptr;
};

struct Masks {
    uint32_t stored = 0;      // rw and not-modelled bits: a write stores them
    uint32_t w1c = 0, w0c = 0;
    uint32_t reserved = 0;    // reserved bits and bits no field covers
    uint32_t hook_bits = 0;   // bits passed on to the hook as written (all but reserved and RAZ/WI)
    uint32_t watched = 0;     // not-modelled fields and fields with values not reproduced
    bool writable = false;    // a write can change or start something
};

inline constexpr uint8_t kNoSlot = 0xFF;

// A table without its sizes.
struct View {
    std::span<const Row> rows;
    std::span<const Masks> masks;
    std::span<const uint8_t> slot_of;   // word offset -> slot
    std::span<const uint16_t> row_of;   // slot -> row | element index << 8
};

template <size_t N, size_t Words, size_t Slots>
struct Table {
    std::array<Row, N> rows{};
    std::array<Masks, N> masks{};
    std::array<uint8_t, Words> slot_of{};
    std::array<uint16_t, Slots> row_of{};

    constexpr View view() const { return {rows, masks, slot_of, row_of}; }
};

template <class Id, size_t N>
consteval size_t slots(const std::array<Register<Id>, N>& rows)
{
    size_t n = 0;
    for (const auto& r : rows) n += r.count;
    return n;
}
template <class Id, size_t N>
consteval size_t slots(const Register<Id> (&rows)[N])
{
    return slots(std::to_array(rows));
}

consteval Masks masks_of(std::span<const Field> fields, uint32_t reset)
{
    Masks m{};
    uint32_t covered = 0;
    for (const Field& f : fields) {
        if (f.width == 0 || f.lsb + f.width > 32) throw "field outside the register";
        if (covered & f.mask()) throw "overlapping fields";
        covered |= f.mask();
        if (f.odd_values && (f.access != Access::ReadWrite || f.width > 5)) throw "odd values on a field that is not rw";
        switch (f.access) {
        case Access::ReadWrite: m.stored |= f.mask(); m.writable = true; break;
        case Access::NotModelled: m.stored |= f.mask(); m.watched |= f.mask(); m.writable = true; break;
        case Access::Write1Clear: m.w1c |= f.mask(); m.writable = true; break;
        case Access::Write0Clear: m.w0c |= f.mask(); m.writable = true; break;
        case Access::WriteOnly:
            m.writable = true;
            if (reset & f.mask()) throw "a write-only field reads as 0";
            break;
        case Access::RazWi:
            if (reset & f.mask()) throw "a RAZ/WI field reads as 0";
            break;
        case Access::ReadOnly: break;
        case Access::Reserved: m.reserved |= f.mask(); break;
        }
        if (f.access != Access::Reserved && f.access != Access::RazWi) m.hook_bits |= f.mask();
        if (f.odd_values) m.watched |= f.mask();
    }
    m.reserved |= ~covered;
    return m;
}

// The table of a block `Bytes` long holding `Slots` register values.
template <size_t Bytes, size_t Slots, class Id, size_t N>
consteval Table<N, Bytes / 4, Slots> table(const std::array<Register<Id>, N>& rows)
{
    static_assert(N < kNoSlot && Slots < kNoSlot);
    Table<N, Bytes / 4, Slots> t{};
    t.slot_of.fill(kNoSlot);
    size_t slot = 0;
    for (size_t i = 0; i < N; ++i) {
        const auto& r = rows[i];
        if (static_cast<size_t>(r.id) != slot) throw "register ids must be their first slot, in table order";
        if (r.offset % 4 != 0) throw "registers are word aligned";
        if (r.count == 0 || (r.widths & ~AnyWidth) != 0 || (r.widths & Word) == 0) throw "bad count or widths";
        t.rows[i] = Row{static_cast<uint8_t>(r.id), r.count, r.first, r.widths, r.offset, r.reset, r.name,
                        r.fields, r.get, r.after_read, r.on_write};
        t.masks[i] = masks_of(r.fields, r.reset);
        for (unsigned e = 0; e < r.count; ++e) {
            const size_t word = r.offset / 4 + e;
            if (word >= Bytes / 4) throw "register outside the block";
            if (t.slot_of[word] != kNoSlot) throw "two registers at one offset";
            t.slot_of[word] = static_cast<uint8_t>(slot);
            t.row_of[slot] = static_cast<uint16_t>(i | e << 8);
            ++slot;
        }
    }
    if (slot != Slots) throw "slot count";
    return t;
}
template <size_t Bytes, size_t Slots, class Id, size_t N>
consteval Table<N, Bytes / 4, Slots> table(const Register<Id> (&rows)[N])
{
    return table<Bytes, Slots>(std::to_array(rows));
}

std::string hex32(uint32_t v);

class RegisterFile;

// What a model's table compiles to per row: the read, peek and write of that register with its masks and
// hooks known at compile time (one indirect call per access, like a case of a switch).
struct RowOps {
    uint32_t (*read)(RegisterFile&, unsigned index);
    uint32_t (*peek)(const RegisterFile&, unsigned index);
    void (*write)(RegisterFile&, unsigned index, uint32_t bits, uint32_t lanes);   // bits: the value in its lanes
};

// A table with the operations compiled from it for one model.
struct Binding {
    View view;
    std::span<const RowOps> ops;
};

// The register-block side of a peripheral model: decoding, access rules, reset values, reports and peeks
// from the table. The model adds behaviour through its hooks.
class RegisterFile : public Peripheral {
public:
    std::optional<uint32_t> read(uint32_t offset, unsigned size) override
    {
        const auto h = decode(offset, size);
        if (!h) return std::nullopt;
        return (ops_[h->row].read(*this, h->index) & h->lanes) >> h->shift;
    }
    std::optional<uint32_t> peek(uint32_t offset, unsigned size) const override
    {
        const auto h = decode(offset, size);
        if (!h) return std::nullopt;
        return (ops_[h->row].peek(*this, h->index) & h->lanes) >> h->shift;
    }
    bool write(uint32_t offset, uint32_t value, unsigned size) override
    {
        const auto h = decode(offset, size);
        if (!h) return false;
        ops_[h->row].write(*this, h->index, (value << h->shift) & h->lanes, h->lanes);
        return true;
    }
    // Whether an access of this width at `offset` reaches a register.
    bool decodes(uint32_t offset, unsigned size) const { return decode(offset, size).has_value(); }
    // The register a word at `offset` belongs to (its row and element of an array), for traces and debuggers.
    struct Described { const Row* row; unsigned index; };
    std::optional<Described> describe(uint32_t offset) const
    {
        const auto h = decode(offset & ~3u, 4);
        if (!h) return std::nullopt;
        return Described{&view_.rows[h->row], h->index};
    }

    RegisterFile(const RegisterFile&) = delete;
    RegisterFile& operator=(const RegisterFile&) = delete;

protected:
    // `values`: the model's storage, one word per slot of the table.
    RegisterFile(const Binding& binding, std::span<uint32_t> values);
    ~RegisterFile() override = default;
    // Every register back to its reset value (no hooks run).
    void reset_registers();

private:
    template <class, const auto&>
    friend struct Compiled;

    struct Hit {
        unsigned row, index, shift;
        uint32_t lanes;
    };
    std::optional<Hit> decode(uint32_t offset, unsigned size) const
    {
        // Sizes 1, 2 and 4 (bits of 0x16), naturally aligned.
        if (size > 4 || !((0x16u >> size) & 1u) || (offset & (size - 1)) != 0) return std::nullopt;
        const uint32_t word = offset >> 2;
        if (word >= view_.slot_of.size()) return std::nullopt;
        const unsigned slot = view_.slot_of[word];
        if (slot == kNoSlot) return std::nullopt;
        const unsigned row = view_.row_of[slot] & 0xFFu, index = view_.row_of[slot] >> 8;
        if (size == 4) return Hit{row, index, 0, ~0u};
        if (!(view_.rows[row].widths & size)) return std::nullopt;
        const unsigned shift = 8 * (offset & 3);
        return Hit{row, index, shift, ((1u << (8 * size)) - 1u) << shift};
    }
    // The slow paths: reports.
    void report_reserved(const Row& r, unsigned index, uint32_t bits) const;
    void report_read_only(const Row& r, unsigned index) const;
    void report_fields(const Row& r, unsigned index, uint32_t old, uint32_t now) const;

    View view_;
    const RowOps* ops_;
    uint32_t* values_;
};

// The operations of table T for model Owner.
template <class Owner, const auto& T>
struct Compiled {
    template <size_t R>
    static uint32_t read(RegisterFile& f, unsigned index)
    {
        constexpr Row r = T.rows[R];
        uint32_t v;
        // Plain ifs on the row's hooks: the optimiser folds them (a comparison of a function's address is not a
        // constant expression under the sanitizers).
        if (r.get != nullptr) v = r.get(f, index);
        else v = f.values_[r.id + index];
        if (r.after_read != nullptr) r.after_read(f, index);
        return v;
    }
    template <size_t R>
    static uint32_t peek(const RegisterFile& f, unsigned index)
    {
        constexpr Row r = T.rows[R];
        if (r.get != nullptr) return r.get(f, index);
        return f.values_[r.id + index];
    }
    template <size_t R>
    static void write(RegisterFile& f, unsigned index, uint32_t w, uint32_t lanes)
    {
        constexpr Row r = T.rows[R];
        constexpr Masks m = T.masks[R];
        if (const uint32_t bad = (w ^ r.reset) & m.reserved & lanes) f.report_reserved(r, index, bad);
        uint32_t& cell = f.values_[r.id + index];
        const uint32_t old = cell;
        if constexpr (!m.writable) {
            f.report_read_only(r, index);
        } else {
            uint32_t nv = old;
            if constexpr (m.stored != 0) nv = (nv & ~(m.stored & lanes)) | (w & m.stored);
            if constexpr (m.w1c != 0) nv &= ~(w & m.w1c);
            if constexpr (m.w0c != 0) nv &= ~(~w & m.w0c & lanes);
            cell = nv;
            if constexpr (m.watched != 0)
                if ((nv ^ old) & m.watched) f.report_fields(r, index, old, nv);
        }
        if (r.on_write != nullptr) r.on_write(f, WriteEvent{r.name, index, cell, old, w & m.hook_bits, lanes});
    }

    static constexpr auto kOps = []<size_t... R>(std::index_sequence<R...>) {
        return std::array<RowOps, sizeof...(R)>{RowOps{&read<R>, &peek<R>, &write<R>}...};
    }(std::make_index_sequence<std::tuple_size_v<decltype(T.rows)>>{});
};

// The binding of table T to model Owner, for the model's constructor.
template <class Owner, const auto& T>
inline constexpr Binding bind{T.view(), Compiled<Owner, T>::kOps};

// A model's register block with `Slots` words of storage, reached by the model's typed register numbers.
template <class Owner, class Id, size_t Slots>
class Block : public RegisterFile {
protected:
    explicit Block(const Binding& binding) : RegisterFile(binding, v_) { reset_registers(); }

    void walk_registers(StateWalker& w) { w("registers", v_); }
    uint32_t& reg(Id id, unsigned index = 0) { return v_[static_cast<size_t>(id) + index]; }
    uint32_t reg(Id id, unsigned index = 0) const { return v_[static_cast<size_t>(id) + index]; }

private:
    std::array<uint32_t, Slots> v_{};
};

}  // namespace ksim::regs
