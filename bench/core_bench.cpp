// kestrel-core-bench: the speed of our core on its own, against the chip's Unicorn core on the same code.
//  - straight code: the test programs (-O2) from reset to their end, guest instructions per host second;
//  - the firmware's real ADC handler, entered, run and returned from once per quarter on our core with a
//    stand-in for its three peripherals: host time per quarter, with and without the idle loop between.
// Host figures are in CPU time of this thread (on a loaded machine the wall clock also counts the other
// processes): the median of three runs for the test programs, the best of three for the handler. Where
// valgrind is installed, the host instructions per guest instruction on each program are counted with
// callgrind, which no load on the machine changes: the difference between 30 and 10 calls of the program.
// `--json FILE` writes the figures to FILE (core.PROGRAM.minstr_per_s, .host_instructions_per_instruction).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chip/stm32f407.h"
#include "image/elf.h"
#include "core/thumb/exec.h"

using namespace ksim;
using namespace ksim::thumb;

namespace {

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
constexpr uint32_t kFlash = 0x0800'0000, kFlashSize = 0x10'0000, kSram = 0x2000'0000, kSramSize = 0x2'0000;
constexpr double kCoreHz = 168e6;
constexpr uint32_t kQuarter = 3589;             // cycles of one quarter at QuPer 3588 (11.7 kHz excitation)
constexpr double kQuartersPerSecond = kCoreHz / kQuarter;

template <typename F>
double best_of_three(F&& f)
{
    double best = 1e300;
    for (int k = 0; k < 3; ++k) {
        const double t0 = cpu_seconds();
        f();
        best = std::min(best, cpu_seconds() - t0);
    }
    return best;
}

template <typename F>
double median_of_three(F&& f)
{
    std::array<double, 3> t{};
    for (double& x : t) {
        const double t0 = cpu_seconds();
        f();
        x = cpu_seconds() - t0;
    }
    std::sort(t.begin(), t.end());
    return t[1];
}

class Waits final : public FlashTiming {
public:
    Waits() { set_wait_states(5); }
};

MemoryMap chip_map()
{
    MemoryMap m;
    m.flash = {kFlash, kFlashSize};
    m.boot_alias = {0, kFlashSize};
    m.sram = {kSram, kSramSize};
    m.ccm = {0x1000'0000, 0x1'0000};
    m.peripherals = {0x4000'0000, 0x2000'0000};
    m.system = {0xE000'0000, 0x10'0000};
    return m;
}

struct Image {
    std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF), sram = std::vector<uint8_t>(kSramSize, 0);
    ElfImage elf;
    explicit Image(const std::string& path) : elf(ElfImage::load(path, stm32f407::kMemory))
    {
        for (const auto& s : elf.segments()) {
            if (s.paddr >= kFlash && s.paddr - kFlash + s.bytes.size() <= kFlashSize)
                std::copy(s.bytes.begin(), s.bytes.end(), flash.begin() + (s.paddr - kFlash));
        }
    }
    uint32_t sym(const char* name) const
    {
        const ElfSymbol* s = elf.symbol(name);
        if (!s) throw std::runtime_error(std::string("symbol missing: ") + name);
        return s->value & ~1u;
    }
};

// The system control space as a program sees it here: CPACR only.
class Cpacr final : public DeviceBus {
public:
    Executor* x = nullptr;
    bool read(uint32_t a, unsigned, uint32_t& v, const Access&) override
    {
        v = a == 0xE000'ED88u ? x->system().cpacr : 0;
        return true;
    }
    bool write(uint32_t a, unsigned, uint32_t v, const Access&) override
    {
        if (a == 0xE000'ED88u) {
            x->system().cpacr = v;
            x->system_changed();
        }
        return true;
    }
};

struct Figures {
    uint64_t instructions = 0;
    double ours = 0, unicorn = 0;   // median host seconds of one call
    std::optional<double> host_per_insn;   // callgrind: host instructions per guest instruction of ours
};

// A test program loaded as its start code would leave it (initial data copied, the rest zero), run on our
// core as a function call that returns to a `b .` with a breakpoint on it, with the FPU on.
class OursOnProgram {
public:
    explicit OursOnProgram(const std::string& path)
        : img_(path), program_(img_.sym("program")), stack_(img_.sym("stack_top")), data_(img_.sym("data_start")),
          bss_end_(img_.sym("bss_end"))
    {
        const uint32_t data = img_.sym("data_start"), data_end = img_.sym("data_end"), load = img_.sym("data_load");
        std::copy(img_.flash.begin() + (load - kFlash), img_.flash.begin() + (load - kFlash) + (data_end - data),
                  img_.sram.begin() + (data - kSram));
        flash_ = img_.flash;
        sram_ = img_.sram;
        flash_[kBack - kFlash] = 0xFE;
        flash_[kBack - kFlash + 1] = 0xE7;
        Executor::Config cfg;
        cfg.map = chip_map();
        cfg.flash = flash_.data();
        cfg.sram = sram_.data();
        cfg.devices = &scs_;
        x_ = std::make_unique<Executor>(cfg);
        scs_.x = x_.get();
        x_->system().cpacr = 0x00F0'0000;
        x_->system_changed();
        x_->set_breakpoint(kBack);
    }
    // One call of program(): the instructions it took.
    uint64_t run()
    {
        // The data and the zeroed variables as the start code leaves them (the stack's old contents are never read).
        std::copy(img_.sram.begin() + (data_ - kSram), img_.sram.begin() + (bss_end_ - kSram), sram_.begin() + (data_ - kSram));
        x_->set_reg(Reg::MSP, stack_);
        x_->set_r(kLr, kBack | 1u);
        x_->set_pc(program_ | 1u);
        const uint64_t n0 = x_->instructions();
        while (x_->run(x_->cycles() + 100'000'000) != Stop::Breakpoint) {}
        return x_->instructions() - n0;
    }
    const Image& image() const { return img_; }
    uint32_t program() const { return program_; }
    uint32_t stack() const { return stack_; }

private:
    static constexpr uint32_t kBack = kFlash + kFlashSize - 0x100;
    Image img_;
    uint32_t program_, stack_, data_, bss_end_;
    std::vector<uint8_t> flash_, sram_;
    Cpacr scs_;
    std::unique_ptr<Executor> x_;
};

std::string program_path(const std::string& name) { return std::string(PROGRAMS_DIR) + "/" + name + "-O2.elf"; }

// This executable's own path, to count it under callgrind.
std::string self_path()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Host instructions of this executable making `calls` calls of the program, as callgrind counts them; nullopt
// without valgrind.
std::optional<double> callgrind_count(const std::string& program, int calls)
{
    const std::string cmd = "valgrind --tool=callgrind --callgrind-out-file=/dev/null '" + self_path() + "' --calls " +
                            program + " " + std::to_string(calls) + " 2>&1 >/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) return std::nullopt;
    const size_t at = out.find("Collected : ");
    if (at == std::string::npos) return std::nullopt;
    return std::stod(out.substr(at + 12));
}

bool have_valgrind() { return std::system("valgrind --version >/dev/null 2>&1") == 0; }

// Our core on the program, and the chip's Unicorn core as the board runs it (its hooks and cycle counting
// included): the median host seconds of one call, over three rounds of 20.
Figures straight_code(const std::string& name, bool count)
{
    const std::string path = program_path(name);
    Figures f;
    OursOnProgram ours(path);
    f.ours = median_of_three([&] {
        for (int rep = 0; rep < 20; ++rep) f.instructions = ours.run();
    }) / 20;
    if (count) {
        const auto few = callgrind_count(name, 10), many = callgrind_count(name, 30);
        if (few && many && f.instructions) f.host_per_insn = (*many - *few) / (20.0 * static_cast<double>(f.instructions));
    }

    Stm32f407::Config chip_cfg;
    chip_cfg.cpu.idle_skip = false;
    Stm32f407 chip(chip_cfg);
    chip.load(ours.image().elf);
    chip.reset();
    chip.bus.write(0xE000'ED88u, 0x00F0'0000, 4, 0, chip.clock.now());   // CPACR
    f.unicorn = median_of_three([&] {
        for (int rep = 0; rep < 20; ++rep) {
            chip.cpu().write(kSram, ours.image().sram.data(), ours.image().sram.size());
            chip.cpu().set_reg(CoreReg::SP, ours.stack());
            if (!chip.cpu().call(ours.program(), {}, 100'000'000)) throw std::runtime_error("the program did not return");
        }
    }) / 20;
    return f;
}

// TIM4 CNT counts the quarters, ADC1 DR gives a sample, GPIOE BSRR takes the PE8 marks; the rest reads 0.
class HandlerPeripherals final : public DeviceBus {
public:
    uint32_t quarter = 0, sample = 2048;
    uint64_t accesses = 0;
    bool read(uint32_t a, unsigned, uint32_t& v, const Access&) override
    {
        ++accesses;
        if (a == 0x4000'0824u) v = quarter & 3;              // TIM4 CNT
        else if (a == 0x4001'204Cu) v = sample;              // ADC1 DR
        else v = 0;
        return true;
    }
    bool write(uint32_t, unsigned, uint32_t, const Access&) override
    {
        ++accesses;
        return true;
    }
};

struct HandlerFigures {
    double instructions_per_quarter = 0, cycles_per_quarter = 0, accesses_per_quarter = 0;
    double ns_per_quarter = 0, ns_per_quarter_idle = 0, idle_instructions_per_quarter = 0;
};

HandlerFigures adc_handler(const std::string& firmware)
{
    Image img(firmware);
    // Initial data as the start-up code copies it.
    const uint32_t sdata = img.sym("_sdata"), edata = img.sym("_edata"), sidata = img.sym("_sidata");
    std::copy(img.flash.begin() + (sidata - kFlash), img.flash.begin() + (sidata - kFlash) + (edata - sdata),
              img.sram.begin() + (sdata - kSram));
    const uint32_t idle = kFlash + kFlashSize - 0x100;   // b .
    img.flash[idle - kFlash] = 0xFE;
    img.flash[idle - kFlash + 1] = 0xE7;
    HandlerPeripherals dev;
    Waits waits;
    Executor::Config cfg;
    cfg.map = chip_map();
    cfg.flash = img.flash.data();
    cfg.sram = img.sram.data();
    cfg.devices = &dev;
    cfg.flash_timing = &waits;
    Executor x(cfg);
    x.system().cpacr = 0x00F0'0000;
    x.system_changed();
    x.set_reg(Reg::MSP, 0x2002'0000);
    x.set_pc(idle | 1u);
    x.run(x.cycles() + 10);   // an FP context, as the firmware has one after its first division
    x.set_reg(Reg::CONTROL, 4);

    constexpr unsigned kAdcException = 16 + 18;
    constexpr int kQuarters = 200'000;
    auto quarter = [&](bool idle_loop) {
        const uint64_t start = x.cycles();
        x.enter_exception(kAdcException, kFlash);
        x.add_cycles(12);
        while (x.run(x.cycles() + 100'000) != Stop::ExceptionReturn) {}
        x.exception_return(x.exc_return());
        x.add_cycles(10);
        ++dev.quarter;
        dev.sample = (dev.sample * 1103515245u + 12345u) & 0xFFF;
        if (idle_loop) x.run(start + kQuarter);
        else x.set_cycles(start + kQuarter);
    };
    HandlerFigures f;
    const uint64_t n0 = x.instructions(), a0 = dev.accesses;
    for (int k = 0; k < 1000; ++k) quarter(false);
    f.instructions_per_quarter = static_cast<double>(x.instructions() - n0) / 1000;
    f.accesses_per_quarter = static_cast<double>(dev.accesses - a0) / 1000;
    {   // cycles of the handler itself: entry to return
        uint64_t sum = 0;
        for (int k = 0; k < 1000; ++k) {
            const uint64_t t = x.cycles();
            x.enter_exception(kAdcException, kFlash);
            while (x.run(x.cycles() + 100'000) != Stop::ExceptionReturn) {}
            x.exception_return(x.exc_return());
            sum += x.cycles() - t;
            ++dev.quarter;
        }
        f.cycles_per_quarter = static_cast<double>(sum) / 1000;
    }
    f.ns_per_quarter = best_of_three([&] {
        for (int k = 0; k < kQuarters; ++k) quarter(false);
    }) * 1e9 / kQuarters;
    const uint64_t i0 = x.instructions();
    f.ns_per_quarter_idle = best_of_three([&] {
        for (int k = 0; k < kQuarters / 10; ++k) quarter(true);
    }) * 1e9 / (kQuarters / 10.0);
    f.idle_instructions_per_quarter =
        static_cast<double>(x.instructions() - i0) / (3.0 * kQuarters / 10) - f.instructions_per_quarter;
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    // --calls PROGRAM N: our core alone, N calls of the program (host instructions are counted from outside).
    if (argc == 4 && std::string(argv[1]) == "--calls") {
        OursOnProgram ours(program_path(argv[2]));
        uint64_t n = 0;
        for (long k = std::stol(argv[3]); k > 0; --k) n = ours.run();
        std::printf("%" PRIu64 "\n", n);
        return 0;
    }
    std::string json_path;
    if (argc == 3 && std::string(argv[1]) == "--json") json_path = argv[2];
    else if (argc != 1) {
        std::fprintf(stderr, "usage: kestrel-core-bench [--json FILE | --calls PROGRAM N]\n");
        return 2;
    }
    const bool count = have_valgrind();
    nlohmann::ordered_json j;
    std::printf("Our core on its own (thread CPU time; the programs the median of three runs, the handler the best)\n\n");
    std::printf("Straight code, the test programs' program() at -O2, called as a function:\n");
    std::printf("  %-10s %12s %14s %14s %8s %16s\n", "program", "instructions", "ours (M/s)", "Unicorn (M/s)", "ratio",
                "host insns/insn");
    for (const char* p : {"integer", "float", "dsp"}) {
        const Figures f = straight_code(p, count);
        const double ours = static_cast<double>(f.instructions) / f.ours / 1e6;
        const double uc = static_cast<double>(f.instructions) / f.unicorn / 1e6;
        char per[32] = "(no valgrind)";
        if (f.host_per_insn) std::snprintf(per, sizeof per, "%.1f", *f.host_per_insn);
        std::printf("  %-10s %12" PRIu64 " %14.1f %14.1f %8.2f %16s\n", p, f.instructions, ours, uc, ours / uc, per);
        j[p]["minstr_per_s"] = ours;
        if (f.host_per_insn) j[p]["host_instructions_per_instruction"] = *f.host_per_insn;
        j[p]["unicorn_minstr_per_s"] = uc;
    }
    const HandlerFigures h = adc_handler(KESTREL_ELF);
    std::printf("\nThe firmware's ADC handler, once per quarter (%u cycles, %.0f quarters per simulated second),\n"
                "with a stand-in for TIM4, ADC1 and GPIOE; entry and return timed as the board does:\n", kQuarter,
                kQuartersPerSecond);
    std::printf("  handler: %.1f instructions, %.1f cycles, %.1f device accesses per quarter\n",
                h.instructions_per_quarter, h.cycles_per_quarter, h.accesses_per_quarter);
    std::printf("  host time per quarter: %.0f ns with the idle time skipped, %.0f ns running the idle loop\n"
                "    (%.0f idle-loop instructions a quarter)\n",
                h.ns_per_quarter, h.ns_per_quarter_idle, h.idle_instructions_per_quarter);
    std::printf("  the core alone would run %.0fx real time skipping idle time, %.1fx without\n",
                1e9 / (h.ns_per_quarter * kQuartersPerSecond), 1e9 / (h.ns_per_quarter_idle * kQuartersPerSecond));
    j["handler"]["ns_per_quarter"] = h.ns_per_quarter;
    j["handler"]["ns_per_quarter_idle"] = h.ns_per_quarter_idle;
    if (!json_path.empty()) {
        std::ofstream out(json_path);
        out << j.dump(2) << "\n";
        out.close();
        if (!out) {
            std::fprintf(stderr, "kestrel-core-bench: cannot write %s\n", json_path.c_str());
            return 1;
        }
    }
    return 0;
}
