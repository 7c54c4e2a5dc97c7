// Our core on what GCC 12 really emits for this chip: every instruction of the firmware images and of test
// programs built at -O0..-O3 and -Os (newlib's and libgcc's code included) must decode to an operation that
// executes, of the size and kind the disassembler sees; and each program must end on our core exactly as on
// Unicorn (every register, FP state and all of SRAM).
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chip/stm32f407_map.h"
#include "core/cycle_model.h"
#include "image/elf.h"
#include "core/thumb/timing.h"
#include "core/thumb/insn.h"
#include "core_pair.h"
#include "test_support.h"

using namespace ksim;
using namespace ksim::thumb;
using namespace ksim::testing;

namespace {

std::vector<std::string> program_images()
{
    std::vector<std::string> out;
    std::stringstream ss(CORE_PROGRAMS);
    for (std::string p; std::getline(ss, p, ',');) out.push_back(p);
    return out;
}

// Standard output of `cmd`, which must succeed.
std::string output_of(const std::string& cmd)
{
    ktest::Result r = ktest::run_command(cmd);
    if (r.status != 0) throw std::runtime_error("failed: " + cmd + ": " + r.err);
    return std::move(r.out);
}

// The mnemonic without its width qualifier and condition (objdump writes "bxeq", "ldr.w", "addne.w").
std::string base_mnemonic(std::string m)
{
    if (auto dot = m.find('.'); dot != std::string::npos && m[0] != 'v') m.resize(dot);
    static const char* kConds[] = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls",
                                   "ge", "lt", "gt", "le", "al"};
    static const std::vector<std::string> kBases = {"b", "bl", "bx", "blx", "cbz", "cbnz", "tbb", "tbh"};
    for (const char* c : kConds) {
        const std::string cs = c;
        if (m.size() > cs.size() && m.compare(m.size() - cs.size(), cs.size(), cs) == 0) {
            std::string stem = m.substr(0, m.size() - cs.size());
            for (const auto& b : kBases)
                if (stem == b) return stem;
        }
    }
    return m;
}

struct Seen {
    unsigned instructions = 0;
    std::map<Op, unsigned> ops;
    std::vector<std::string> problems;
};

// One instruction line of objdump -d: "addr:<tab>hw1[ hw2] <tab>mnemonic<tab>operands". Data in the code
// shows as other groups of hex digits (.word 0x...) and is no instruction.
struct ObjdumpInsn {
    uint32_t addr = 0;
    uint16_t hw1 = 0, hw2 = 0;
    bool wide = false;
    std::string mnemonic, operands;
};

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool halfword_at(const std::string& l, size_t at, uint16_t& v)
{
    if (at + 4 > l.size() || !std::all_of(l.begin() + static_cast<std::ptrdiff_t>(at),
                                          l.begin() + static_cast<std::ptrdiff_t>(at + 4), lower_hex))
        return false;
    v = static_cast<uint16_t>(std::stoul(l.substr(at, 4), nullptr, 16));
    return true;
}

std::optional<ObjdumpInsn> objdump_insn(const std::string& l)
{
    ObjdumpInsn o;
    size_t p = l.find_first_not_of(" \t");
    if (p == std::string::npos) return std::nullopt;
    size_t q = p;
    while (q < l.size() && lower_hex(l[q])) ++q;
    if (q == p || q + 1 >= l.size() || l[q] != ':' || l[q + 1] != '\t') return std::nullopt;
    o.addr = static_cast<uint32_t>(std::stoul(l.substr(p, q - p), nullptr, 16));
    p = q + 2;
    if (!halfword_at(l, p, o.hw1)) return std::nullopt;
    p += 4;
    if (p < l.size() && l[p] == ' ' && halfword_at(l, p + 1, o.hw2)) {
        o.wide = true;
        p += 5;
    }
    while (p < l.size() && l[p] == ' ') ++p;
    if (p + 1 >= l.size() || l[p] != '\t' || l[p + 1] < 'a' || l[p + 1] > 'z') return std::nullopt;
    q = ++p;
    while (q < l.size() && ((l[q] >= 'a' && l[q] <= 'z') || (l[q] >= '0' && l[q] <= '9') || l[q] == '.')) ++q;
    o.mnemonic = l.substr(p, q - p);
    if (q < l.size() && l[q] == '\t') ++q;
    o.operands = l.substr(q);
    return o;
}

// Decodes every instruction objdump finds in `elf` (it knows code from data by the mapping symbols).
void check_image(const std::string& elf, Seen& seen)
{
    const std::string text = output_of(std::string(ARM_OBJDUMP) + " -d " + elf);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        const auto line = objdump_insn(l);
        if (!line) continue;
        const std::string& mnemonic = line->mnemonic;
        const uint32_t addr = line->addr;
        const Insn i = decode(addr, line->hw1, line->hw2);
        ++seen.instructions;
        ++seen.ops[i.op];
        const std::string base = base_mnemonic(mnemonic), operands = line->operands;
        std::string why;
        if (!i.executes()) why = op_name(i.op);
        else if (i.size != (line->wide ? 4 : 2)) why = "size " + std::to_string(i.size);
        else if (i.is(kFp) != (mnemonic[0] == 'v')) why = "FP classification";
        else {
            const bool branch = base == "b" || base == "bl" || base == "bx" || base == "blx" || base == "cbz" ||
                                base == "cbnz" || base == "tbb" || base == "tbh" ||
                                ((base.rfind("pop", 0) == 0 || base.rfind("ldm", 0) == 0) && operands.find("pc}") != std::string::npos) ||
                                (base.rfind("ldr", 0) == 0 && operands.rfind("pc,", 0) == 0) ||
                                ((base == "mov" || base == "add") && operands.rfind("pc,", 0) == 0);
            const bool load = base.rfind("ldr", 0) == 0 || base.rfind("ldm", 0) == 0 || base.rfind("pop", 0) == 0 ||
                              base.rfind("vldr", 0) == 0 || base.rfind("vldm", 0) == 0 || base.rfind("vpop", 0) == 0 ||
                              base == "tbb" || base == "tbh";
            const bool store = base.rfind("str", 0) == 0 || base.rfind("stm", 0) == 0 || base.rfind("push", 0) == 0 ||
                               base.rfind("vstr", 0) == 0 || base.rfind("vstm", 0) == 0 || base.rfind("vpush", 0) == 0;
            if (branch != i.is(kBranch)) why = "branch classification";
            else if (load != i.is(kLoad)) why = "load classification";
            else if (store != i.is(kStore)) why = "store classification";
        }
        if (!why.empty() && seen.problems.size() < 40) {
            char buf[200];
            std::snprintf(buf, sizeof buf, "%s: %08X %04X %04X %s %s -> %s (%s)", elf.c_str(), addr, line->hw1, line->hw2,
                          mnemonic.c_str(), operands.c_str(), op_name(i.op), why.c_str());
            seen.problems.push_back(buf);
        }
    }
}

TEST(CorePrograms, EveryInstructionOfTheFirmwareAndTheProgramsDecodes)
{
    Seen seen;
    std::vector<std::string> images = program_images();
    images.push_back(KESTREL_ELF);
    images.push_back(KESTREL_KEEP_ELF);
    for (const auto& elf : images) check_image(elf, seen);
    std::string problems;
    for (const auto& p : seen.problems) problems += "\n  " + p;
    EXPECT_TRUE(seen.problems.empty()) << problems;
    EXPECT_GT(seen.instructions, 10000u);
    std::printf("[ decode ] %u instructions in %zu images, %zu operations\n", seen.instructions, images.size(),
                seen.ops.size());
}

// The system control space as far as the programs use it: CPACR.
class ProgramScs final : public DeviceBus {
public:
    Executor* core = nullptr;
    bool read(uint32_t addr, unsigned, uint32_t& value, const Access&) override
    {
        if (addr != 0xE000'ED88u) return false;
        value = core->system().cpacr;
        return true;
    }
    bool write(uint32_t addr, unsigned, uint32_t value, const Access&) override
    {
        if (addr != 0xE000'ED88u) return false;
        core->system().cpacr = value;
        core->system_changed();
        return true;
    }
};

// A program loaded into memory images of the chip's flash and SRAM.
struct Program {
    ElfImage image;
    std::vector<uint8_t> flash = std::vector<uint8_t>(kMap.flash.size, 0xFF);
    uint32_t sp = 0, entry = 0, done = 0, result = 0, data_end = 0;
};

Program load_program(const std::string& path)
{
    Program p{ElfImage::load(path, stm32f407::kMemory)};
    for (const auto& s : p.image.segments())
        std::copy(s.bytes.begin(), s.bytes.end(), p.flash.begin() + (s.paddr - kMap.flash.base));
    std::memcpy(&p.sp, p.flash.data(), 4);
    std::memcpy(&p.entry, p.flash.data() + 4, 4);
    p.done = p.image.symbol("program_done")->value & ~1u;
    p.result = p.image.symbol("program_result")->value;
    p.data_end = p.image.symbol("bss_end")->value;
    return p;
}

// Our core with the program loaded, CPACR reachable, at the program's entry.
struct OwnRun {
    ProgramScs scs;
    Ours own{&scs};
    Executor& x = own.executor();
    explicit OwnRun(const Program& p)
    {
        scs.core = &x;
        x.system().cpacr = 0;   // off until the start code turns it on
        x.system_changed();
        own.write(kMap.flash.base, p.flash.data(), p.flash.size());
        State st;
        st.r[13] = st.msp = p.sp;
        st.r[14] = 0xFFFF'FFFFu;
        own.set(st, p.entry);
    }
    // The program's data and its stack (the first 32 KiB of SRAM, as programs.ld lays them out).
    std::vector<uint8_t> ram() const { return own.sram(kMap.sram.base, 0x8000); }
    std::vector<uint8_t> data(const Program& p) const { return own.sram(kMap.sram.base, p.data_end - kMap.sram.base); }
};

TEST(CorePrograms, ProgramsEndAsOnUnicorn)
{
    for (const auto& path : program_images()) {
        SCOPED_TRACE(path);
        const Program p = load_program(path);
        // Both cores as the chip runs them, from reset: the start code enables the FPU through the SCS.
        ChipCore ref(CoreKind::Unicorn), own(CoreKind::Fast);
        std::string errors[2];
        ChipCore* cores[2] = {&ref, &own};
        for (int k = 0; k < 2; ++k) {
            cores[k]->chip().load(p.image);
            cores[k]->chip().reset();
            ASSERT_TRUE(cores[k]->run(p.done, errors[k], 50'000'000)) << errors[k];
        }
        const State a = ref.get(), b = own.get();
        for (const auto& [name, v] : fields(a, b))
            EXPECT_EQ(v.first, v.second) << name << " (Unicorn, ours)";
        std::vector<uint8_t> ref_ram, own_ram;
        ref.read(kMap.sram.base, ref_ram, 0x8000);
        own.read(kMap.sram.base, own_ram, 0x8000);
        EXPECT_TRUE(ref_ram == own_ram) << "SRAM differs";
        uint32_t result = 0;
        std::memcpy(&result, own_ram.data() + (p.result - kMap.sram.base), 4);
        EXPECT_NE(result, 0u);
        std::printf("[ program ] %s: result %08X\n", path.substr(path.rfind('/') + 1).c_str(), result);
    }
}

// A handler that scrambles every register a handler may (r0-r3, r12, the flags, S0-S15, FPSCR), using the
// FPU so that a lazily stacked context is pushed, then returns.
constexpr uint32_t kIsr = 0x0800'F000, kIsrVectors = 0x0800'F800;
constexpr uint16_t kIsrCode[] = {0x2000, 0x43c1, 0x184a, 0x460b, 0x468c, 0xee00, 0x1a10, 0xee07, 0x1a90,
                                 0xeef1, 0x0a10, 0xf040, 0x4070, 0xeee1, 0x0a10, 0x4770};

TEST(CorePrograms, InterruptsAtAnyInstructionKeepTheProgramsResult)
{
    for (const auto& path : program_images()) {
        Program p = load_program(path);
        std::memcpy(p.flash.data() + (kIsr - kMap.flash.base), kIsrCode, sizeof kIsrCode);
        for (unsigned n = 0; n < 16; ++n) {
            const uint32_t v = kIsr | 1u;
            std::memcpy(p.flash.data() + (kIsrVectors - kMap.flash.base) + 4 * n, &v, 4);
        }
        OwnRun quiet(p);
        std::string error;
        ASSERT_TRUE(quiet.own.run(p.done, error, nullptr, 50'000'000)) << error;

        for (const bool lazy : {true, false}) {
            SCOPED_TRACE(path + (lazy ? ", lazy FP stacking" : ", FP stacked on entry"));
            OwnRun busy(p);
            Executor& x = busy.x;
            x.system().fpccr = lazy ? 0xC000'0000 : 0x8000'0000;
            x.system_changed();
            std::mt19937 rng(7);
            uint64_t entries = 0, nested = 0, chained = 0, lazy_pushes = 0;
            unsigned depth = 0, until_next = 1;
            for (uint64_t steps = 0; x.pc() != p.done || depth > 0; ++steps) {
                ASSERT_LT(steps, 50'000'000u);
                // An interrupt between these two instructions (once the start code has enabled the FPU the
                // handler uses).
                if (x.system().cpacr != 0 && --until_next == 0) {
                    until_next = 1 + static_cast<unsigned>(rng() % 40);
                    if (depth < 2) {
                        ASSERT_EQ(x.enter_exception(depth ? 14 : 15, kIsrVectors), Executor::Entry::Ok);
                        nested += depth;
                        ++depth;
                        ++entries;
                    }
                }
                const Stop s = x.step();
                if (s == Stop::ExceptionReturn) {
                    if (rng() % 4 == 0) {   // another one waiting: tail-chain into it
                        ASSERT_EQ(x.tail_chain(15, kIsrVectors), Executor::Entry::Ok);
                        ++chained;
                        continue;
                    }
                    ASSERT_TRUE(x.exception_return(x.exc_return()));
                    --depth;
                } else {
                    ASSERT_EQ(s, Stop::Limit) << fault_name(x.fault().kind) << " at " << std::hex << x.fault().pc;
                }
            }
            lazy_pushes = x.lazy_fp_pushes();
            EXPECT_GT(entries, 500u);
            EXPECT_GT(nested, 50u);
            EXPECT_GT(chained, 50u);
            if (lazy) {
                EXPECT_GT(lazy_pushes, 0u);
            }
            const State a = quiet.own.get(), b = busy.own.get();
            for (unsigned r = 0; r < 16; ++r) EXPECT_EQ(a.r[r], b.r[r]) << "r" << r;
            EXPECT_EQ(a.xpsr, b.xpsr);
            EXPECT_EQ(a.control, b.control);
            if (a.control & 4) {   // only an FP context is the program's to keep
                EXPECT_EQ(a.s, b.s);
                EXPECT_EQ(a.fpscr, b.fpscr);
            }
            EXPECT_TRUE(quiet.data(p) == busy.data(p)) << "the program's data differs";
        }
    }
}

// Our core counts per instruction as it runs; the Unicorn core counts per block from the same table. On the
// same instructions the two agree, but for what only the running core can see: a division's operands (the
// block model takes its worst case) and flash reads through a register (the block model sees only literals).
TEST(CorePrograms, OurCyclesAreTheBlockModelsCycles)
{
    constexpr unsigned ws = 5;
    class Five final : public FlashTiming {
    public:
        Five() { set_wait_states(ws); }
    } five;
    for (const auto& path : program_images()) {
        SCOPED_TRACE(path);
        const Program p = load_program(path);
        ProgramScs scs;
        Executor::Config cfg;
        cfg.map = kMap;
        std::vector<uint8_t> flash = p.flash, sram(kMap.sram.size, 0);
        cfg.flash = flash.data();
        cfg.sram = sram.data();
        cfg.devices = &scs;
        cfg.flash_timing = &five;
        Executor x(cfg);
        scs.core = &x;
        x.set_reg(Reg::MSP, p.sp);
        x.set_pc(p.entry);

        std::span<const uint8_t> code(flash);
        uint32_t start = x.pc(), prev_line = ~0u;
        bool jump = true;
        uint64_t ours = 0, model = 0, blocks = 0, divides = 0, register_reads = 0;
        while (x.pc() != p.done) {
            const uint32_t pc = x.pc();
            const Insn& i = *x.decoded(pc);
            int64_t correction = 0;
            if (i.is(kDataDependent)) {
                auto mag = [&](uint32_t v) { return i.op == Op::SDIV && static_cast<int32_t>(v) < 0 ? 0u - v : v; };
                correction += thumb::kDivide - static_cast<int64_t>(divide_cycles(mag(x.r(i.n)), mag(x.r(i.m))));
                ++divides;
            }
            const uint64_t t0 = x.cycles(), reads0 = x.flash_data_reads();
            ASSERT_EQ(x.step(), Stop::Limit) << std::hex << pc;
            const uint64_t reads = x.flash_data_reads() - reads0;
            correction += static_cast<int64_t>(ws) * ((i.is(kLiteral) ? 1 : 0) - static_cast<int64_t>(reads));
            if (!i.is(kLiteral)) register_reads += reads;
            ours += x.cycles() - t0 + static_cast<uint64_t>(correction);
            if (!i.is(kBranch)) continue;
            // The block ends here, as Unicorn's do.
            const uint32_t end = pc + i.size;
            const BlockCost b = decode_block(start, code.subspan(start - kMap.flash.base, end - start));
            const bool taken = x.pc() != end;
            model += b.cycles + (taken ? b.taken_extra : 0) + flash_stall_cycles(b, ws, jump, prev_line);
            ASSERT_EQ(ours, model) << "block at " << std::hex << start << " to " << end;
            ++blocks;
            jump = taken;
            prev_line = b.last_line();
            start = x.pc();
        }
        EXPECT_GT(blocks, 200u);
        std::printf("[ cycles ] %s: %" PRIu64 " blocks, %" PRIu64 " cycles; %" PRIu64 " divisions, %" PRIu64
                    " flash reads through a register\n",
                    path.substr(path.rfind('/') + 1).c_str(), blocks, model, divides, register_reads);
    }
}

}  // namespace
