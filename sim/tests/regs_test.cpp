// The register-table facility on a small block of its own: access rules, reset values, reserved and
// not-modelled reports, byte lanes, hooks and side-effect-free peeks.
#include "core/regs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "periph_bench.h"

namespace ksim {
namespace {

// Runs a small register block through the table facility and checks what each access returns,
// stores, reports and passes to hooks. The enumerators double as slot numbers: ARR takes 4 and 5
// for its two elements, so PRIO is 6 and ID 7, which fills the 8 slots given to Block. Accesses go
// through the table's rows, which apply the field rules and call back into Toy for computed values
// and side effects. Fixture attaches the block to a bench's diagnostics, and the tests compare
// those entries as short strings.
enum class ToyReg : uint8_t { CTRL, STATUS, DATA, CMD, ARR, PRIO = ARR + 2, ID };

// CTRL: EN, MODE (3 not reproduced), FAST (not modelled), LOCKED (read-only, set by the block), a reserved
// bit that resets to 1 (bit 7), VAL, and four bits read as zero.
// STATUS: DONE (rc_w0), ERR (rc_w1), BUSY (read-only, from the block's state).
// DATA: read-only, reading clears DONE. CMD: write-only START/STOP. ARR1..ARR2: a register array.
// PRIO: byte-accessible, upper nibbles implemented. ID: a read-only constant.
class Toy final : public regs::Block<Toy, ToyReg, 8> {
public:
    // Defined further down, because it needs Tables::kTable, and Tables is still incomplete here.
    Toy();
    std::string_view name() const override { return "TOY"; }
    void reset() override { reset_registers(); }
    void walk_state(StateWalker& w) override { walk_registers(w); }

    // DATA reads come from this member through get_data, not from the register's slot.
    uint16_t data = 0x1234;
    bool busy = false;
    std::vector<std::string> hooks;   // what the hooks saw
    unsigned data_reads = 0;

    // The setters change the slot directly, as hardware would. Going through write() could not set
    // these bits: the access rules let software only clear DONE and ERR, and LOCKED is read-only.
    void set_done() { reg(ToyReg::STATUS) |= 1u; }
    void set_err() { reg(ToyReg::STATUS) |= 2u; }
    void set_locked() { reg(ToyReg::CTRL) |= 1u << 4; }

private:
    // Nested so that its rows can name Toy's private handlers, and defined after Toy so that those
    // members are already declared.
    struct Tables;
    // BUSY is merged in on each read and not stored: with DONE and ERR set and busy true, the
    // result is 1 | 2 | 4 = 7.
    uint32_t get_status(unsigned) const { return reg(ToyReg::STATUS) | (busy ? 4u : 0u); }
    uint32_t get_data(unsigned) const { return data; }
    // Runs after a read of DATA but not after a peek, so data_reads counts real reads only.
    void after_data(unsigned)
    {
        ++data_reads;
        reg(ToyReg::STATUS) &= ~1u;
    }
    void on_cmd(const regs::WriteEvent& w) { hooks.push_back("CMD written " + regs::hex32(w.written)); }
    // The index counts from 0 while the names count from 1: the element at offset 0x14 has index 1
    // and is logged as ARR2.
    void on_arr(const regs::WriteEvent& w)
    {
        hooks.push_back(std::string(w.name) + std::to_string(w.index + 1) + " " + regs::hex32(w.old) + "->" +
                        regs::hex32(w.value));
    }
    void on_prio(const regs::WriteEvent& w) { hooks.push_back("PRIO lanes " + regs::hex32(w.lanes)); }
};

struct Toy::Tables {
    using Row = regs::Register<ToyReg>;
    // Bits that no entry covers, such as 5, 6 and 20 to 31, count as reserved with a reset value
    // of 0. Bit 7 is reserved too, but the row's reset value 0x80 makes 1 its quiet value.
    static constexpr regs::Field kCtrl[] = {
        regs::rw("EN", 0), regs::rw_except("MODE", 1, 2, regs::values({3}), "mode 3 behaves as mode 2"),
        regs::tag("FAST", 3, 1, "runs at normal speed"), regs::ro("LOCKED", 4), regs::res(7),
        regs::rw("VAL", 8, 8), regs::razwi("SPARE", 16, 4),
    };
    static constexpr regs::Field kStatus[] = {regs::w0c("DONE", 0), regs::w1c("ERR", 1), regs::ro("BUSY", 2)};
    static constexpr regs::Field kData[] = {regs::ro("DATA", 0, 16)};
    static constexpr regs::Field kCmd[] = {regs::wo("START", 0), regs::wo("STOP", 1)};
    static constexpr regs::Field kArr[] = {regs::rw("ARR", 0, 32)};
    // Only the upper nibble of each of the two low bytes is kept, so 0xA5B5 is stored as 0xA0B0.
    // Bits 16 to 31 have no field and are reserved.
    static constexpr regs::Field kPrio[] = {
        regs::razwi("P0L", 0, 4), regs::rw("P0", 4, 4), regs::razwi("P1L", 8, 4), regs::rw("P1", 12, 4),
    };
    static constexpr regs::Field kId[] = {regs::ro("ID", 0, 32)};
    // The offset, id and count of a row must agree: ARR's two elements occupy offsets 0x10 and
    // 0x14, so PRIO starts at 0x18. Offset 0x1C is left as a gap, which a later test relies on.
    static constexpr Row kRows[] = {
        {.id = ToyReg::CTRL, .offset = 0x00, .name = "CTRL", .reset = 0x0000'0080, .fields = kCtrl},
        {.id = ToyReg::STATUS, .offset = 0x04, .name = "STATUS", .fields = kStatus,
         .get = regs::get<&Toy::get_status>},
        {.id = ToyReg::DATA, .offset = 0x08, .name = "DATA", .fields = kData, .get = regs::get<&Toy::get_data>,
         .after_read = regs::after_read<&Toy::after_data>},
        {.id = ToyReg::CMD, .offset = 0x0C, .name = "CMD", .fields = kCmd, .on_write = regs::on_write<&Toy::on_cmd>},
        {.id = ToyReg::ARR, .offset = 0x10, .name = "ARR", .reset = 0xFFFF, .fields = kArr, .count = 2, .first = 1,
         .on_write = regs::on_write<&Toy::on_arr>},
        {.id = ToyReg::PRIO, .offset = 0x18, .name = "PRIO", .fields = kPrio, .widths = regs::AnyWidth,
         .on_write = regs::on_write<&Toy::on_prio>},
        {.id = ToyReg::ID, .offset = 0x20, .name = "ID", .reset = 0xC0DE'0001, .fields = kId},
    };
    // The size 0x24 is the end of the last register, ID at 0x20 plus 4 bytes, so an access at 0x24
    // already falls outside.
    static constexpr auto kTable = regs::table<0x24, regs::slots(kRows)>(kRows);
};

Toy::Toy() : Block(regs::bind<Toy, Tables::kTable>) {}

// The toy block on the bench, reporting into its diagnostics.
struct Fixture : ktest::PeriphBench {
    Toy toy;
    // The diagnostics belong to the base class, so they are built before `toy` and destroyed after
    // it.
    Fixture() { toy.attach(diag); }
    std::vector<std::string> reports() const
    {
        std::vector<std::string> r;
        // One string per entry: the kind, then the detail if there is one, then " xN" once the
        // entry has counted more than one report.
        for (const auto& e : diag.entries())
            r.push_back(e.kind + (e.detail.empty() ? "" : " " + e.detail) + (e.count > 1 ? " x" + std::to_string(e.count) : ""));
        return r;
    }
};

TEST(RegisterTable, ResetValues)
{
    Fixture f;
    // DATA at 0x08 is left out, as its value comes from Toy::data and not from a reset value.
    const std::pair<uint32_t, uint32_t> expect[] = {
        {0x00, 0x80}, {0x04, 0}, {0x0C, 0}, {0x10, 0xFFFF}, {0x14, 0xFFFF}, {0x18, 0}, {0x20, 0xC0DE'0001}};
    for (const auto& [off, value] : expect) EXPECT_EQ(f.toy.read(off, 4), value) << std::hex << off;
    // Moves registers off their reset values first, so that the second loop shows reset()
    // restoring them. 0x8381 sets EN and VAL = 0x83 and keeps reserved bit 7 at 1.
    f.toy.write(0x00, 0x0000'8381, 4);
    f.toy.write(0x10, 7, 4);
    f.toy.set_err();
    f.toy.reset();
    for (const auto& [off, value] : expect) EXPECT_EQ(f.toy.peek(off, 4), value) << "after reset " << std::hex << off;
}

// One write each, from reset: what reads back and what is reported.
TEST(RegisterTable, AccessRulesAndReports)
{
    struct Case {
        const char* what;
        uint32_t offset;
        unsigned size;
        uint32_t value;
        uint32_t read_offset;
        uint32_t expect;                    // word read back at read_offset
        std::vector<std::string> reports;
        std::vector<std::string> hooks = {};
    };
    // Byte and halfword values are given unshifted: 0xF5 written at 0x19 lands in bits 8 to 15 as
    // 0xF500, and dropping the read-as-zero nibble leaves 0xF000. For MODE, 0x86 puts 3 in bits 1
    // and 2, while 0x84 puts 2 there.
    const Case cases[] = {
        {"rw fields take the value", 0x00, 4, 0x0000'AB81, 0x00, 0x0000'AB81, {}},
        {"reserved bit left at its reset value 1 is quiet", 0x00, 4, 0x0000'0081, 0x00, 0x81, {}},
        {"reserved bit written 0 is reported and reads its reset value", 0x00, 4, 0x0000'0001, 0x00, 0x81,
         {"reserved-write CTRL 0x00000080"}},
        {"bits no field covers are reserved", 0x00, 4, 0x8000'0080, 0x00, 0x80, {"reserved-write CTRL 0x80000000"}},
        {"RAZ/WI bits are dropped without a report", 0x00, 4, 0x000F'0080, 0x00, 0x80, {}},
        {"read-only field keeps its value, quietly", 0x00, 4, 0x0000'0090, 0x00, 0x80, {}},
        {"a value the model does not reproduce is reported", 0x00, 4, 0x0000'0086, 0x00, 0x86,
         {"unmodelled-field CTRL.MODE=3: mode 3 behaves as mode 2"}},
        {"a reproduced value of the same field is quiet", 0x00, 4, 0x0000'0084, 0x00, 0x84, {}},
        {"a not-modelled field set is stored and reported", 0x00, 4, 0x0000'0088, 0x00, 0x88,
         {"unmodelled-field CTRL.FAST=1: runs at normal speed"}},
        {"writing a read-only register is reported", 0x08, 4, 0xFFFF, 0x08, 0x1234, {"read-only-write DATA"}},
        {"write-only bits reach the hook and read as 0", 0x0C, 4, 0x3, 0x0C, 0, {}, {"CMD written 0x00000003"}},
        {"array element: its own slot, hook told the element", 0x14, 4, 0x42, 0x14, 0x42, {},
         {"ARR2 0x0000FFFF->0x00000042"}},
        {"the other element is untouched", 0x14, 4, 0x42, 0x10, 0xFFFF, {}, {"ARR2 0x0000FFFF->0x00000042"}},
        {"byte write to one lane", 0x19, 1, 0xF5, 0x18, 0x0000'F000, {}, {"PRIO lanes 0x0000FF00"}},
        {"halfword write", 0x18, 2, 0xA5B5, 0x18, 0x0000'A0B0, {}, {"PRIO lanes 0x0000FFFF"}},
        {"reserved upper lanes of a byte-wide register", 0x1A, 1, 0x01, 0x18, 0, {"reserved-write PRIO 0x00010000"},
         {"PRIO lanes 0x00FF0000"}},
        {"read-only constant", 0x20, 4, 0, 0x20, 0xC0DE'0001, {"read-only-write ID"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case starts from reset with empty reports and hooks, so whatever
        // is compared comes from this one write and the read after it.
        Fixture f;
        // The write is accepted even when it changes nothing: a read-only register reports the
        // attempt but still answers the access.
        EXPECT_TRUE(f.toy.write(c.offset, c.value, c.size));
        EXPECT_EQ(f.toy.read(c.read_offset, 4), c.expect);
        EXPECT_EQ(f.reports(), c.reports);
        EXPECT_EQ(f.toy.hooks, c.hooks);
    }
}

TEST(RegisterTable, FlagsClearAsTheirAccessSays)
{
    Fixture f;
    f.toy.set_done();
    f.toy.set_err();
    f.toy.busy = true;
    EXPECT_EQ(f.toy.read(0x04, 4), 0x7u);
    f.toy.write(0x04, 0x7, 4);                 // 1 to DONE (rc_w0) and ERR (rc_w1): ERR clears
    EXPECT_EQ(f.toy.read(0x04, 4), 0x5u);
    f.toy.write(0x04, 0x0, 4);                 // 0 to DONE clears it, 0 to ERR leaves it
    EXPECT_EQ(f.toy.read(0x04, 4), 0x4u) << "BUSY comes from the block's state, whatever was written";
    // The write of 0x7 also put a 1 on read-only BUSY, which passes without a report. Only a write
    // to a wholly read-only register is reported.
    EXPECT_TRUE(f.diag.entries().empty());
}

TEST(RegisterTable, NotModelledFieldIsReportedWhenItChangesNotOnEveryWrite)
{
    Fixture f;
    f.toy.write(0x00, 0x88, 4);    // FAST set
    f.toy.write(0x00, 0x89, 4);    // read-modify-write of another field: FAST unchanged
    f.toy.write(0x00, 0x80, 4);    // back to reset: quiet
    f.toy.write(0x00, 0x88, 4);    // set again
    // Of the four writes, the first and the last change FAST from 0 to 1. Their equal reports
    // share one entry, hence x2.
    EXPECT_EQ(f.reports(), (std::vector<std::string>{"unmodelled-field CTRL.FAST=1: runs at normal speed x2"}));
}

TEST(RegisterTable, PeekHasNoSideEffectAndReadHasIt)
{
    Fixture f;
    f.toy.set_done();
    // Repeated, because a peek that ran the after-read hook would clear DONE and show up in the
    // next round.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.toy.peek(0x08, 4), 0x1234u);
        EXPECT_EQ(f.toy.peek(0x04, 4), 0x1u) << "DONE stays set under peeks";
    }
    EXPECT_EQ(f.toy.data_reads, 0u);
    EXPECT_EQ(f.toy.read(0x08, 4), 0x1234u);
    EXPECT_EQ(f.toy.data_reads, 1u);
    EXPECT_EQ(f.toy.peek(0x04, 4), 0u) << "the read cleared DONE";
    // Peeks follow the same width rules as reads: a single byte is allowed here because PRIO
    // accepts any width.
    EXPECT_EQ(f.toy.peek(0x19, 1), 0u);
    EXPECT_EQ(f.toy.peek(0x0C, 4), 0u) << "write-only register";
}

TEST(RegisterTable, AccessesThatReachNoRegister)
{
    struct Case { const char* what; uint32_t offset; unsigned size; };
    // The last three rows aim at PRIO, which takes bytes, halfwords and words, so they are refused
    // for their alignment or size and not for the register's own width limit.
    const Case cases[] = {
        {"gap between registers", 0x1C, 4}, {"beyond the table", 0x24, 4}, {"far beyond", 0x3FC, 4},
        {"byte of a word-only register", 0x01, 1}, {"halfword of a word-only register", 0x00, 2},
        {"misaligned word", 0x02, 4}, {"misaligned halfword", 0x19, 2}, {"size 3", 0x18, 3}, {"size 8", 0x18, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        EXPECT_FALSE(f.toy.read(c.offset, c.size).has_value());
        EXPECT_FALSE(f.toy.peek(c.offset, c.size).has_value());
        EXPECT_FALSE(f.toy.write(c.offset, 0, c.size));
        // decodes() has to give the same answer as the three accesses, so a caller can ask first
        // without touching the block.
        EXPECT_FALSE(f.toy.decodes(c.offset, c.size));
        EXPECT_TRUE(f.diag.entries().empty()) << "the bus reports these, not the block";
    }
}

TEST(RegisterTable, RepeatedReportsAreCountedInOneEntryAndSurviveAClear)
{
    Fixture f;
    for (int i = 0; i < 5; ++i) f.toy.write(0x08, 0, 4);
    ASSERT_EQ(f.diag.entries().size(), 1u);
    EXPECT_EQ(f.diag.entries()[0].count, 5u);
    f.diag.clear();
    // The block must not keep counting into the entry that was cleared away: the same report has
    // to appear afresh with a count of 1.
    f.toy.write(0x08, 0, 4);
    ASSERT_EQ(f.diag.entries().size(), 1u) << "a cleared sink starts a new entry";
    EXPECT_EQ(f.diag.entries()[0].count, 1u);
    Diagnostics other;
    f.toy.attach(other);
    f.toy.write(0x08, 0, 4);
    // After the second attach, the old sink's count stays at 1 while the new sink receives the
    // report.
    EXPECT_EQ(f.diag.entries()[0].count, 1u);
    ASSERT_EQ(other.entries().size(), 1u) << "reports follow the block to its new sink";
    EXPECT_EQ(other.entries()[0].source, "TOY");
}

TEST(RegisterTable, ReportsCarryThePcOfTheAccessOnly)
{
    Fixture f;
    {
        // The pc applies only while this object lives, so the inner braces decide which write
        // carries it.
        const Diagnostics::Scope scope(f.diag, 0x0800'0123);
        f.toy.write(0x08, 0, 4);
    }
    f.toy.write(0x08, 0, 4);   // outside any bus access
    // The two writes are identical apart from the pc, and that alone keeps them in separate
    // entries instead of one with a count of 2.
    ASSERT_EQ(f.diag.entries().size(), 2u);
    EXPECT_EQ(f.diag.entries()[0].pc, 0x0800'0123u);
    EXPECT_EQ(f.diag.entries()[1].pc, 0u);
}

}  // namespace
}  // namespace ksim
