// kestrel-bench: the firmware's figures as the virtual board measures them (sample handler against the
// core's floor, display pass, boot, footprint, stack) and the virtual board's own speed on each core, with
// its host time per quarter split between the core and the models.
#include <cxxabi.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chip/stm32f407_map.h"
#include "board/board.h"
#include "run/session.h"
#include "core/cycle_model.h"
#include "host_samples.h"

using namespace ksim;
using nlohmann::ordered_json;
using bench::HostSamples;

namespace {

constexpr unsigned kAdcException = 16 + 18;
constexpr double kCoreHz = 168e6;
constexpr uint64_t kShortestQuarter = 3001;   // QuPer = 3000: TIM1 period of 3001 ticks of 168 MHz
constexpr uint32_t kStackTop = 0x2002'0000;
constexpr uint32_t kPaint = 0xC5A5'C5A5;

struct Spread { uint64_t min = 0, median = 0, max = 0; };

Spread spread(std::vector<uint64_t> v)
{
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

ordered_json to_json(const Spread& s) { return {{"min", s.min}, {"median", s.median}, {"max", s.max}}; }

std::string fmt(const char* f, auto... args)
{
    char b[256];
    std::snprintf(b, sizeof b, f, args...);
    return b;
}

std::string demangled(const std::string& name)
{
    int status = 0;
    char* p = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && p ? p : name;
    std::free(p);
    return out;
}

// The bare function name of a symbol or of a stack-usage entry: the identifier before its parameters.
std::string bare(const std::string& s)
{
    std::string t = s;
    for (const char* anon : {"(anonymous namespace)::", "{anonymous}::"})
        for (size_t p; (p = t.find(anon)) != std::string::npos;) t.erase(p, std::strlen(anon));
    std::string n = t.substr(0, t.find('('));
    if (auto c = n.rfind("::"); c != std::string::npos) n = n.substr(c + 2);
    if (auto sp = n.rfind(' '); sp != std::string::npos) n = n.substr(sp + 1);
    return n;
}

uint32_t symbol(const ElfImage& img, const char* name)
{
    const ElfSymbol* s = img.symbol(name);
    if (!s) throw std::runtime_error(std::string("no symbol ") + name + " in the image");
    return s->value;
}

// ---- One run of the image, recording the sample handler, PE8, the display pass and the boot ----------------

struct Run {
    std::vector<uint64_t> latency, entry, body, exit, total, total_q3, handler, pe8_high, pass_elapsed, pass_foreground;
    double labels_ms = 0, first_result_ms = 0;
    uint64_t windows = 0;
    uint32_t stack_max = 0;
};

Run measure(CycleTiming timing, double seconds, std::vector<SwitchPress> switches = {}, bool paint = false)
{
    const ElfImage img = ElfImage::load(KESTREL_ELF, stm32f407::kMemory);
    BoardConfig cfg;
    cfg.cpu.timing = timing;
    cfg.switches = std::move(switches);
    Session session(img, std::move(cfg));
    Board& b = session.board();
    const uint32_t ebss = symbol(img, "_ebss");
    if (paint)
        for (uint32_t a = (ebss + 3) & ~3u; a < kStackTop; a += 4) b.cpu().write(a, &kPaint, 4);
    session.start();

    Run r;
    const uint32_t avgs = symbol(img, "Avgs");
    Cycle request = 0, entry_start = 0, handler = 0, lazy = 0, isr_cycles = 0;
    bool q3 = false;
    Cycle published = 0;
    bool in_pass = false;
    Cycle pass_isr = 0;
    uint32_t last_avgs = 0;

    b.chip.on_irq_request = [&](unsigned irq, Cycle when) { if (irq == 18) request = when; };
    b.cpu().on_lazy_fp = [&](Cycle c) { lazy += c; };
    b.cpu().on_exception_entry = [&](unsigned n, Cycle start, Cycle h) {
        if (n != kAdcException) return;
        entry_start = start;
        handler = h;
        lazy = 0;
        q3 = b.chip.tim4.counter(start) == 3;
    };
    b.cpu().on_exception_return = [&](unsigned n, Cycle start, Cycle done) {
        if (n != kAdcException) return;
        r.latency.push_back(entry_start - request);
        r.entry.push_back(handler - entry_start + lazy);   // entry, with the FP context push when it happens
        r.body.push_back(start - handler - lazy);
        r.exit.push_back(done - start);
        r.total.push_back(done - request);
        r.handler.push_back(done - entry_start);
        if (q3) r.total_q3.push_back(done - request);
        isr_cycles = done - request;
        if (in_pass) pass_isr += isr_cycles;
        const uint32_t a = b.cpu().read32(avgs);
        if (a == 0 && last_avgs != 0) {
            ++r.windows;
            published = done;
            in_pass = true;
            pass_isr = 0;
        }
        last_avgs = a;
    };
    b.cpu().on_idle = [&](uint32_t, Cycle when) {
        if (!in_pass) return;
        in_pass = false;
        r.pass_elapsed.push_back(when - published);
        r.pass_foreground.push_back(when - published - pass_isr);
    };
    Cycle pe8_rise = 0;
    b.on_pin('E', 1u << 8, [&](char, unsigned, std::optional<bool> level, Cycle when) {
        if (!level) return;
        if (*level) pe8_rise = when;
        else if (pe8_rise) r.pe8_high.push_back(when - pe8_rise);
    });
    b.lcd.on_change = [&](Picos t) {
        const auto lines = b.lcd.lines();
        if (r.labels_ms == 0 && lines[0] == "Result =        " && lines[1] == "f[Hz]  =        ")
            r.labels_ms = static_cast<double>(t) * 1e-9;
        if (r.first_result_ms == 0 && lines[0][14] != ' ') r.first_result_ms = static_cast<double>(t) * 1e-9;
    };
    session.run_until(seconds);
    if (b.cpu().fault()) throw std::runtime_error("the firmware faulted: " + b.cpu().fault()->kind);
    if (paint) {
        uint32_t a = (ebss + 3) & ~3u;
        while (a < kStackTop && b.cpu().read32(a) == kPaint) a += 4;
        r.stack_max = kStackTop - a;
    }
    return r;
}

// ---- The floor of the handler's work under the documented timings ---------------------------------------------

struct Floor { uint64_t cycles; std::vector<std::string> lines; };

Floor handler_floor(const Cpu::Config& c)
{
    // The work of a quarter-3 run (the longest path), each item at its documented minimum: loads and stores 2
    // cycles (the first of a run of neighbouring accesses) or 1 (pipelined behind another), single-cycle
    // arithmetic, VDIV.F32 14, one return branch (1 + refill 1).
    struct Item { const char* what; unsigned n; unsigned each; };
    const Item items[] = {
        {"exception entry: basic frame, vector fetch", 1, c.exception_entry_cycles},
        {"FP context push (S0-S15, FPSCR; lazy, on the first FP instruction)", 1, c.fp_stack_cycles},
        {"PE8 high: load BSRR, OR, store (read-modify-write)", 1, 2 + 1 + 1},
        {"load ADC1->DR, TIM4->CNT (pipelined pair)", 1, 2 + 1},
        {"store the sample to ADCresult[q] (address from q)", 1, 1 + 1},
        {"load TIM4->CNT again, compare, branch not taken", 1, 2 + 1 + 1},
        {"load ADCresult[0..2] (r3 is the sample in a register)", 1, 2 + 1 + 1},
        {"two integer differences", 2, 1},
        {"two int-to-float conversions (VMOV + VCVT each)", 2, 2},
        {"one division VDIV.F32", 1, 14},
        {"store phase", 1, 2},
        {"load Avgs, add 2 (two increments folded), compare, store", 1, 2 + 1 + 1 + 2},
        {"load PhaseSum, one addition VADD.F32, store", 1, 2 + 1 + 2},
        {"PE8 low: load BSRR, OR, store", 1, 2 + 1 + 1},
        {"return branch BX LR", 1, 1 + 1},
        {"exception return: unstack basic frame", 1, c.exception_exit_cycles},
        {"FP context restore", 1, c.fp_stack_cycles},
    };
    Floor f{0, {}};
    for (const auto& i : items) {
        f.cycles += uint64_t{i.n} * i.each;
        f.lines.push_back(fmt("    %3u  %s", i.n * i.each, i.what));
    }
    return f;
}

// ---- Image and stack from the ELF and the compiler's stack-usage files ---------------------------------------

struct Image { uint32_t flash = 0, ram = 0; std::vector<std::pair<std::string, uint32_t>> largest; };

Image image_figures(const ElfImage& img)
{
    Image im;
    for (const auto& s : img.sections()) {
        if (!s.alloc) continue;
        const bool in_flash = s.addr >= 0x0800'0000 && s.addr < 0x0810'0000;
        if (in_flash && !s.nobits) im.flash += s.size;
        if (!in_flash && s.name != "._user_heap_stack") {
            im.ram += s.size;
            if (!s.nobits) im.flash += s.size;   // initial values live in flash
        }
    }
    for (const auto& [name, sym] : img.symbols())
        if (sym.function && sym.size) im.largest.emplace_back(demangled(name), sym.size);
    std::sort(im.largest.begin(), im.largest.end(), [](auto& a, auto& b) { return a.second > b.second; });
    if (im.largest.size() > 10) im.largest.resize(10);
    return im;
}

std::string command_output(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

size_t hex_digits(std::string_view s, size_t i)
{
    const size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) ++i;
    return i - start;
}

// objdump's "080001f0 <delay>:" -> "delay"
std::optional<std::string> function_head(std::string_view line)
{
    const size_t n = hex_digits(line, 0);
    if (n == 0 || line.substr(n, 2) != " <") return std::nullopt;
    const size_t close = line.find('>', n + 2);
    if (close == std::string_view::npos || close == n + 2 || line.substr(close, 2) != ">:") return std::nullopt;
    return std::string(line.substr(n + 2, close - n - 2));
}

// objdump's "\tbl\t80001f0 <delay>" (a call, or a B / B.W tail call) -> "delay"; not "<main+0x12>"
std::optional<std::string> branch_target(std::string_view line)
{
    for (const std::string_view op : {"\tbl", "\tb.w", "\tb"}) {
        for (size_t p = line.find(op); p != std::string_view::npos; p = line.find(op, p + 1)) {
            size_t i = p + op.size();
            const size_t blanks = i;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            if (i == blanks) continue;
            const size_t n = hex_digits(line, i);
            if (n == 0 || line.substr(i + n, 2) != " <") continue;
            i += n + 2;
            const size_t close = line.find('>', i);
            if (close == std::string_view::npos || close == i) continue;
            const std::string_view name = line.substr(i, close - i);
            if (name.find('+') != std::string_view::npos) continue;
            return std::string(name);
        }
    }
    return std::nullopt;
}

struct StaticStack { uint32_t bound = 0; uint32_t thread = 0, isr = 0, frame = 0; std::string thread_path, isr_path; };

StaticStack static_stack()
{
    // Frame sizes per function from -fstack-usage.
    std::map<std::string, uint32_t> frame;
    for (const auto& e : std::filesystem::recursive_directory_iterator(FIRMWARE_BUILD)) {
        if (e.path().extension() != ".su") continue;
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line)) {
            const auto tab = line.find('\t');
            if (tab == std::string::npos) continue;
            const auto colon = line.rfind(':', tab);
            const std::string fn = bare(line.substr(colon + 1, tab - colon - 1));
            frame[fn] = std::max(frame[fn], static_cast<uint32_t>(std::stoul(line.substr(tab + 1))));
        }
    }
    // Call graph from the image's code: BL and tail branches to another function's start.
    const std::string dis = command_output("arm-none-eabi-objdump -d --no-show-raw-insn '" KESTREL_ELF "'");
    std::map<std::string, std::set<std::string>> calls;
    std::string current;
    std::istringstream ss(dis);
    for (std::string line; std::getline(ss, line);) {
        if (const auto head = function_head(line)) current = bare(demangled(*head));
        else if (const auto to = branch_target(line); to && bare(demangled(*to)) != current)
            calls[current].insert(bare(demangled(*to)));
    }
    std::function<std::pair<uint32_t, std::string>(const std::string&, std::set<std::string>&)> deepest =
        [&](const std::string& fn, std::set<std::string>& on_path) -> std::pair<uint32_t, std::string> {
        if (on_path.count(fn)) throw std::runtime_error("recursion through " + fn + ": no static bound");
        on_path.insert(fn);
        std::pair<uint32_t, std::string> best{0, ""};
        for (const auto& callee : calls[fn]) {
            auto d = deepest(callee, on_path);
            if (d.first > best.first) best = d;
        }
        on_path.erase(fn);
        return {frame[fn] + best.first, best.second.empty() ? fn : fn + " > " + best.second};
    };
    std::set<std::string> path;
    StaticStack s;
    std::tie(s.thread, s.thread_path) = deepest("Reset_Handler", path);
    std::tie(s.isr, s.isr_path) = deepest("ADC_IRQHandler", path);
    s.frame = 0x68 + 4;   // extended frame (the loop uses the FPU) and the alignment word
    s.bound = s.thread + s.frame + s.isr;
    return s;
}

// ---- The virtual board's own speed: kestrel-sim as `make run` runs it ----------------------------------------

struct SimRun { double sim = 0, host = 0; ordered_json report; std::string vcd; };

// A folder of this bench's own for the runs' files: benches running at the same time (other checkouts on
// the machine) must not read each other's outputs.
const std::string& scratch()
{
    static const std::string dir = [] {
        std::string t = std::filesystem::temp_directory_path().string() + "/kestrel-bench-XXXXXX";
        if (!mkdtemp(t.data())) throw std::runtime_error("cannot make a temporary folder in " + t);
        return t;
    }();
    return dir;
}

// Host time is the best of three runs: the figure of the board, not of what else the machine was doing.
SimRun run_sim(const std::string& extra, const std::string& tag, int repeats = 3)
{
    const std::string dir = scratch() + "/" + tag;
    const std::string cmd = std::string(KESTREL_SIM) + " " + extra + " --json " + dir + ".json '" KESTREL_ELF "' >/dev/null";
    SimRun r;
    for (int i = 0; i < repeats; ++i) {
        // The whole process, start-up and report included: the report holds no host time.
        const auto start = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("kestrel-sim failed: " + cmd);
        const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::ifstream j(dir + ".json");
        auto report = ordered_json::parse(j);
        if (i == 0 || host < r.host) r.host = host;
        r.sim = report["sim_seconds"].get<double>();
        if (i > 0 && report != r.report) throw std::runtime_error("kestrel-sim gave different reports for one run");
        r.report = std::move(report);
    }
    if (extra.find("--vcd") != std::string::npos) {
        std::ifstream v(dir + ".vcd", std::ios::binary);
        std::stringstream sv;
        sv << v.rdbuf();
        r.vcd = sv.str();
    }
    std::filesystem::remove(dir + ".json");
    std::filesystem::remove(dir + ".vcd");
    return r;
}

// ---- The board's host instructions per quarter, counted by callgrind ------------------------------------------

// Host instructions per quarter of make run's board (kestrel-sim on the default core, its default sensor):
// the difference between runs of 1.5 and 0.5 simulated seconds, over the quarters between them (the sample
// interrupts, by name in the report), as callgrind counts them. No load on the machine changes the figure.
// nullopt, with the reason in `why`, without valgrind or when a run gives no count.
std::optional<double> host_instructions_per_quarter(std::string& why)
{
    if (std::system("valgrind --version >/dev/null 2>&1") != 0) {
        why = "valgrind is not installed";
        return std::nullopt;
    }
    why = "callgrind gave no count, or the runs no sample interrupts";
    struct Count { double instructions; double quarters; };
    auto count = [](double seconds) -> std::optional<Count> {
        const std::string json = scratch() + "/cg-" + std::to_string(seconds) + ".json";
        const std::string cmd = "valgrind --tool=callgrind --callgrind-out-file=/dev/null " + std::string(KESTREL_SIM) +
                                " --quiet --time " + std::to_string(seconds) + " --json " + json + " '" KESTREL_ELF
                                "' 2>&1 >/dev/null";
        const std::string out = command_output(cmd);
        const size_t at = out.find("Collected : ");
        if (at == std::string::npos) return std::nullopt;
        std::ifstream j(json);
        const auto report = ordered_json::parse(j);
        std::filesystem::remove(json);
        return Count{std::stod(out.substr(at + 12)), report["irq"]["count"].value("ADC", 0.0)};
    };
    const auto a = count(0.5), b = count(1.5);
    if (!a || !b || b->quarters <= a->quarters) return std::nullopt;
    return (b->instructions - a->instructions) / (b->quarters - a->quarters);
}

// ---- The board's host time per quarter, split between the core and the models ------------------------------

double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The core's own code: the instructions, their exceptions and its debug controls; everything else the
// board runs (scheduler, peripheral models, bus, pins, sensor, display, the libraries they call) is models.
bool core_function(CoreKind core, std::string f)
{
    // A function template's name starts with its return type.
    if (const size_t k = f.find("ksim::"); k != std::string::npos && k < f.find_first_of("<("))
        f.erase(0, k);
    const bool base = f.starts_with("ksim::CpuBase::");   // what both engines share
    const bool ours = base || f.starts_with("ksim::thumb::") || f.starts_with("ksim::vfp::") ||
                      f.starts_with("ksim::(anonymous namespace)::ThumbCpu::");
    const bool unicorn = base || f.starts_with("ksim::(anonymous namespace)::UnicornCpu::") ||
                         f.starts_with("ksim::CycleModel") || f.starts_with("ksim::decode_block") ||
                         f.starts_with("ksim::thumb::") || f == "(libunicorn.so.2)";
    switch (core) {
    case CoreKind::Fast: return ours;
    case CoreKind::Unicorn: return unicorn;
    case CoreKind::Lockstep: return ours || unicorn || f.starts_with("ksim::(anonymous namespace)::LockstepCpu::");
    }
    return false;
}

struct QuarterCost {
    double total_ns = 0, core_ns = 0, models_ns = 0;
    size_t samples = 0;
    std::vector<std::pair<std::string, double>> top_models;   // function, share of all samples (%)
};

// make run's board in-process (default sensor, idle skipping on) for 4 simulated seconds on `core`: host
// thread time per quarter (best of two runs), split by the samples of a third run.
QuarterCost quarter_cost(CoreKind core)
{
    constexpr double kSeconds = 4.0;
    const ElfImage img = ElfImage::load(KESTREL_ELF, stm32f407::kMemory);
    auto run = [&](HostSamples* samples) {
        Session::Config cfg;
        cfg.cpu.core = core;
        Session session(img, cfg);
        const Board& b = session.board();
        session.start();
        if (samples) samples->start();
        const double t0 = thread_seconds();
        session.run_until(kSeconds);
        const double host = thread_seconds() - t0;
        if (samples) samples->stop();
        if (b.cpu().fault()) throw std::runtime_error("the firmware faulted: " + b.cpu().fault()->kind);
        return std::make_pair(host, static_cast<double>(b.cpu().entries()[kAdcException]));
    };
    QuarterCost q;
    double best = 1e300, quarters = 0;
    for (int i = 0; i < 2; ++i) {
        const auto [host, n] = run(nullptr);
        best = std::min(best, host);
        quarters = n;
    }
    q.total_ns = best * 1e9 / quarters;
    if (!HostSamples::available()) return q;
    HostSamples samples;
    run(&samples);
    const auto split = samples.split([core](const std::string& f) { return core_function(core, f); });
    q.samples = split.total;
    if (split.total == 0) return q;
    const double core_share = static_cast<double>(split.core) / static_cast<double>(split.total);
    q.core_ns = q.total_ns * core_share;
    q.models_ns = q.total_ns - q.core_ns;
    for (size_t i = 0; i < split.others.size() && i < 8; ++i)
        q.top_models.emplace_back(split.others[i].first,
                                  100.0 * static_cast<double>(split.others[i].second) / static_cast<double>(split.total));
    return q;
}

// ---- The cost of the core's debug controls -------------------------------------------------------------------

struct DebugRun { double sim = 0, host = 0; Cycle end = 0; std::array<std::string, 2> lines; uint64_t stops = 0; };

// make run's run in-process with the debug controls `arm` sets, every stop continued; best host time of two.
DebugRun debug_run(const std::function<void(Cpu&, const ElfImage&)>& arm, double seconds)
{
    const ElfImage img = ElfImage::load(KESTREL_ELF, stm32f407::kMemory);
    DebugRun best;
    for (int i = 0; i < 2; ++i) {
        Session session(img, Session::Config{});
        Board& b = session.board();
        session.start();
        arm(b.cpu(), img);
        DebugRun r;
        const auto t0 = std::chrono::steady_clock::now();
        session.run_until(seconds, Session::Until{{}, [&](StopReason) {
                                                      ++r.stops;
                                                      return false;
                                                  }});
        r.host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (b.cpu().fault()) throw std::runtime_error("the firmware faulted: " + b.cpu().fault()->kind);
        r.sim = b.chip.clock.seconds();
        r.end = b.chip.clock.now();
        r.lines = b.lcd.lines();
        if (i == 0 || r.host < best.host) best = r;
    }
    return best;
}

// The speed goals with what this run measured.
void print_goals(const ordered_json& j)
{
    std::printf("\nGoals (measured in this run):\n  %-58s %10s %10s\n", "figure", "measured", "goal");
    auto row = [](const char* what, const ordered_json* v, const char* goal) {
        char m[32] = "-";
        if (v && v->is_number()) std::snprintf(m, sizeof m, "%.1f", v->get<double>());
        std::printf("  %-58s %10s %10s\n", what, m, goal);
    };
    auto at = [&](std::initializer_list<const char*> path) -> const ordered_json* {
        const ordered_json* p = &j;
        for (const char* k : path) {
            if (!p->is_object() || !p->contains(k)) return nullptr;
            p = &(*p)[k];
        }
        return p;
    };
    row("sim.fast.speedup (idle skipping)", at({"sim", "fast", "speedup"}), ">= 40");
    row("sim.fast.speedup_no_skip", at({"sim", "fast", "speedup_no_skip"}), ">= 8");
    row("sim.fast.over_unicorn", at({"sim", "fast", "over_unicorn"}), ">= 5");
    row("sim.fast.host_instructions_per_quarter", at({"sim", "fast", "host_instructions_per_quarter"}), "<= 6000");
    for (const char* p : {"integer", "float", "dsp"}) {
        const std::string a = std::string("core.") + p + ".host_instructions_per_instruction";
        const std::string b = std::string("core.") + p + ".minstr_per_s";
        row(a.c_str(), at({"core", p, "host_instructions_per_instruction"}), "<= 35");
        row(b.c_str(), at({"core", p, "minstr_per_s"}), ">= 300");
    }
}

}  // namespace

int main()
{
    try {
        const Cpu::Config core{};
        std::printf("kestrel bench (virtual board; core at 168 MHz, TIM1 tick = 1 core cycle)\n\n");

        // Sample handler under both cycle models, 12 windows each.
        const Run a = measure(CycleTiming::ZeroWait, 2.3);
        const Run b = measure(CycleTiming::Flash, 2.3);
        const Floor floor = handler_floor(core);
        auto share = [](uint64_t c) { return 100.0 * static_cast<double>(c) / kShortestQuarter; };
        std::printf("Sample handler, cycles from the interrupt request to the return (%llu / %llu runs, %llu windows)\n",
                    static_cast<unsigned long long>(a.total.size()), static_cast<unsigned long long>(b.total.size()),
                    static_cast<unsigned long long>(b.windows));
        std::printf("  %-40s %18s %18s\n", "", "(a) zero wait", "(b) flash 5 WS");
        auto row = [&](const char* what, const std::vector<uint64_t>& va, const std::vector<uint64_t>& vb) {
            const Spread sa = spread(va), sb = spread(vb);
            std::printf("  %-40s %5llu %5llu %5llu  %5llu %5llu %5llu\n", what, (unsigned long long)sa.min,
                        (unsigned long long)sa.median, (unsigned long long)sa.max, (unsigned long long)sb.min,
                        (unsigned long long)sb.median, (unsigned long long)sb.max);
        };
        std::printf("  %-40s %5s %5s %5s  %5s %5s %5s\n", "", "min", "med", "max", "min", "med", "max");
        row("wait for the instruction boundary", a.latency, b.latency);
        row("entry (with the FP context push)", a.entry, b.entry);
        row("body", a.body, b.body);
        row("exit", a.exit, b.exit);
        row("entry to return", a.handler, b.handler);
        row("request to return", a.total, b.total);
        row("request to return, quarter-3 runs", a.total_q3, b.total_q3);
        const Spread ta = spread(a.handler), tb = spread(b.handler);
        if (BoardConfig{}.cpu.core == CoreKind::Unicorn)
            std::printf("  (on the Unicorn core the wait for the instruction boundary lets the interrupted basic block finish)\n");
        else
            std::printf("  (the wait for the instruction boundary is the interrupted instruction's remaining cycles)\n");
        std::printf("  entry to return as a share of the shortest quarter (%llu cycles), max: (a) %.2f %%  (b) %.2f %%"
                    "   goal (b) <= 5 %%\n",
                    (unsigned long long)kShortestQuarter, share(ta.max), share(tb.max));
        std::printf("  floor of the handler's work: %llu cycles; (a) max / floor = %.2f   goal <= 1.5\n",
                    (unsigned long long)floor.cycles, static_cast<double>(ta.max) / static_cast<double>(floor.cycles));
        for (const auto& l : floor.lines) std::printf("%s\n", l.c_str());
        const Spread pe8 = spread(b.pe8_high);
        std::printf("\nPE8 high (ticks of TIM1, model b): min %llu, median %llu, max %llu\n", (unsigned long long)pe8.min,
                    (unsigned long long)pe8.median, (unsigned long long)pe8.max);

        const Spread pass = spread(b.pass_elapsed), pass_fg = spread(b.pass_foreground);
        std::printf("\nDisplay pass (publication to the loop polling again, model b): median %llu cycles = %.0f us "
                    "(foreground alone %llu cycles = %.0f us); 13 transfers take at least 1380 us\n",
                    (unsigned long long)pass.median, static_cast<double>(pass.median) / kCoreHz * 1e6,
                    (unsigned long long)pass_fg.median, static_cast<double>(pass_fg.median) / kCoreHz * 1e6);
        std::printf("Boot (model b): labels complete %.2f ms, first result %.2f ms after reset\n", b.labels_ms,
                    b.first_result_ms);

        const ElfImage img = ElfImage::load(KESTREL_ELF, stm32f407::kMemory);
        const Image im = image_figures(img);
        std::printf("\nImage: flash %u bytes (goal <= 2560), static RAM %u bytes (goal <= 64) besides the reserved heap "
                    "and stack\n  largest functions:\n", im.flash, im.ram);
        for (const auto& [name, size] : im.largest) std::printf("    %5u  %s\n", size, name.c_str());

        // Stack: 21 windows with the switches pressed in turn, the stack painted at reset.
        const double inf = std::numeric_limits<double>::infinity();
        const Run st = measure(CycleTiming::Flash, 3.9, {{3, 0.3, 1.4}, {4, 1.2, 2.6}, {5, 2.0, inf}, {6, 0.0, 3.0}}, true);
        const StaticStack ss = static_stack();
        std::printf("\nStack (reserve 1024 bytes, goal <= 512): deepest seen %u bytes over %llu windows with switches "
                    "pressed; static bound %u bytes\n  = thread %u (%s)\n  + exception frame %u + handler %u (%s)\n",
                    st.stack_max, (unsigned long long)st.windows, ss.bound, ss.thread, ss.thread_path.c_str(), ss.frame,
                    ss.isr, ss.isr_path.c_str());

        // Simulation speed of make run's run (2 simulated seconds, default sensor, display drawn) on each core.
        struct CoreSpeed { CoreKind core; SimRun skip, noskip; QuarterCost cost; };
        const CoreKind default_core = BoardConfig{}.cpu.core;
        std::vector<CoreKind> cores = {CoreKind::Fast, CoreKind::Unicorn};
        if (std::find(cores.begin(), cores.end(), default_core) == cores.end()) cores.push_back(default_core);
        std::vector<CoreSpeed> speeds;
        for (CoreKind k : cores) {
            const std::string tag(to_string(k));
            std::string flag = "--core ";
            flag += tag;
            flag += ' ';
            speeds.push_back({k, run_sim(flag, tag + "-skip"), run_sim(flag + "--no-idle-skip", tag + "-noskip"),
                              quarter_cost(k)});
        }
        const CoreSpeed& by_default = *std::find_if(speeds.begin(), speeds.end(),
                                                    [&](const CoreSpeed& c) { return c.core == default_core; });
        const SimRun &skip = by_default.skip, &noskip = by_default.noskip;
        const SimRun vskip = run_sim("--quiet --vcd " + scratch() + "/vs.vcd", "vs", 1);
        const SimRun vnoskip = run_sim("--quiet --no-idle-skip --vcd " + scratch() + "/vn.vcd", "vn", 1);
        bool same_json = vskip.report == vnoskip.report;
        for (const CoreSpeed& c : speeds) same_json = same_json && c.skip.report == c.noskip.report;
        const bool same_vcd = !vskip.vcd.empty() && vskip.vcd == vnoskip.vcd;
        std::string not_counted;
        const std::optional<double> per_quarter = host_instructions_per_quarter(not_counted);
        std::filesystem::remove_all(scratch());
        std::printf("\nSimulation speed (make run's run, %.1f simulated s, in simulated seconds per host second):\n",
                    skip.sim);
        for (const CoreSpeed& c : speeds)
            std::printf("  %-8s core: %5.1f x real time with idle skipping (goal >= 20), %5.1f x without (goal >= 2)%s\n",
                        std::string(to_string(c.core)).c_str(), c.skip.sim / c.skip.host, c.noskip.sim / c.noskip.host,
                        c.core == default_core ? "  (the default)" : "");
        std::printf("  same output with and without idle skipping: JSON report %s, VCD trace %s (%zu bytes)\n",
                    same_json ? "identical" : "DIFFERENT", same_vcd ? "identical" : "DIFFERENT", vskip.vcd.size());
        const auto speed_of = [&](CoreKind k) {
            for (const CoreSpeed& c : speeds)
                if (c.core == k) return c.skip.sim / c.skip.host;
            return 0.0;
        };
        const double over_unicorn = speed_of(CoreKind::Fast) / speed_of(CoreKind::Unicorn);
        std::printf("  our core against Unicorn's in the same run: %.2f x as fast\n", over_unicorn);
        if (per_quarter)
            std::printf("  host instructions per quarter (callgrind, make run's board, 1.5 s less 0.5 s): %.0f\n", *per_quarter);
        else
            std::printf("  host instructions per quarter: not counted (%s)\n", not_counted.c_str());

        // The cores take interrupts at different points (between instructions, or after a basic block): the
        // display must not change, its times may move by a few cycles.
        const ordered_json& lf = speeds[0].skip.report["lcd"];
        const ordered_json& lu = speeds[1].skip.report["lcd"];
        bool same_display = lf["lines"] == lu["lines"] && lf["history"].size() == lu["history"].size() &&
                            speeds[0].skip.report["irq"] == speeds[1].skip.report["irq"];
        double moved_us = 0;
        for (size_t i = 0; same_display && i < lf["history"].size(); ++i) {
            same_display = lf["history"][i]["lines"] == lu["history"][i]["lines"];
            moved_us = std::max(moved_us, std::abs(lf["history"][i]["t"].get<double>() -
                                                   lu["history"][i]["t"].get<double>()) * 1e6);
        }
        std::printf("  display between the cores: %s (%zu updates drawn; their times moved by at most %.1f us), "
                    "interrupts %s\n",
                    same_display ? "identical" : "DIFFERENT", lf["history"].size(), moved_us,
                    speeds[0].skip.report["irq"] == speeds[1].skip.report["irq"] ? "the same" : "DIFFERENT");

        std::printf("\nHost time per quarter (make run's board in-process, idle skipping on; split by where the host\n"
                    "  was, sampled every 100 us: the core's own code, or the models and everything else):\n");
        for (const CoreSpeed& c : speeds) {
            const QuarterCost& q = c.cost;
            if (q.samples == 0) {
                std::printf("  %-8s core: %6.0f ns in all (no split: sampling not available here)\n",
                            std::string(to_string(c.core)).c_str(), q.total_ns);
                continue;
            }
            std::printf("  %-8s core: %6.0f ns in all = core %5.0f ns + models %5.0f ns (%zu samples)\n",
                        std::string(to_string(c.core)).c_str(), q.total_ns, q.core_ns, q.models_ns, q.samples);
        }
        if (!speeds[0].cost.top_models.empty()) {
            std::printf("  the models' largest shares on the fast core (of all samples):\n");
            for (const auto& [f, pct] : speeds[0].cost.top_models)
                std::printf("    %5.1f %%  %.100s%s\n", pct, f.c_str(), f.size() > 100 ? "..." : "");
        }

        // The debug controls: a breakpoint or watchpoint in place puts a code hook on every instruction.
        const DebugRun plain = debug_run([](Cpu&, const ElfImage&) {}, 2.0);
        const DebugRun unhit = debug_run([](Cpu& c, const ElfImage& i) { c.add_breakpoint(symbol(i, "HardFault_Handler")); }, 2.0);
        const DebugRun hit = debug_run([](Cpu& c, const ElfImage& i) { c.add_breakpoint(symbol(i, "ADC_IRQHandler")); }, 2.0);
        const DebugRun watch = debug_run([](Cpu& c, const ElfImage& i) {
            c.add_watchpoint({symbol(i, "PhaseSum"), 4, WatchKind::Write});
        }, 2.0);
        bool same_course = true;
        for (const DebugRun* d : {&unhit, &hit, &watch}) same_course = same_course && d->end == plain.end && d->lines == plain.lines;
        auto x = [](const DebugRun& d) { return d.sim / d.host; };
        std::printf("\nDebug controls (in-process, %.1f simulated s, every stop continued): %.1f x real time without;\n"
                    "  a breakpoint never hit %.1f x; the sample handler's breakpoint, %llu stops, %.1f x;\n"
                    "  a write watchpoint on PhaseSum, %llu stops, %.1f x; same cycles and display every way: %s\n",
                    plain.sim, x(plain), x(unhit), (unsigned long long)hit.stops, x(hit), (unsigned long long)watch.stops,
                    x(watch), same_course ? "yes" : "NO");

        ordered_json j;
        j["isr"]["cycles_model_a"] = to_json(ta);
        j["isr"]["cycles_model_b"] = to_json(tb);
        j["isr"]["request_to_return_model_a"] = to_json(spread(a.total));
        j["isr"]["request_to_return_model_b"] = to_json(spread(b.total));
        j["isr"]["entry_model_a"] = to_json(spread(a.entry));
        j["isr"]["entry_model_b"] = to_json(spread(b.entry));
        j["isr"]["body_model_a"] = to_json(spread(a.body));
        j["isr"]["body_model_b"] = to_json(spread(b.body));
        j["isr"]["exit_model_a"] = to_json(spread(a.exit));
        j["isr"]["exit_model_b"] = to_json(spread(b.exit));
        j["isr"]["share_shortest_quarter_b_percent"] = share(tb.max);
        j["isr"]["floor_cycles"] = floor.cycles;
        j["isr"]["floor_derivation"] = floor.lines;
        j["isr"]["runs"] = b.total.size();
        j["pe8_high_ticks"] = to_json(pe8);
        j["display_pass"]["cycles"] = pass.median;
        j["display_pass"]["us"] = static_cast<double>(pass.median) / kCoreHz * 1e6;
        j["display_pass"]["foreground_cycles"] = pass_fg.median;
        j["boot"]["labels_ms"] = b.labels_ms;
        j["boot"]["first_result_ms"] = b.first_result_ms;
        j["image"]["flash_bytes"] = im.flash;
        j["image"]["ram_bytes"] = im.ram;
        for (const auto& [name, size] : im.largest) j["image"]["largest_functions"].push_back({{"name", name}, {"bytes", size}});
        j["stack"]["max_bytes"] = st.stack_max;
        j["stack"]["static_bound_bytes"] = ss.bound;
        j["stack"]["windows"] = st.windows;
        j["sim"]["speedup"] = skip.sim / skip.host;
        j["sim"]["speedup_no_skip"] = noskip.sim / noskip.host;
        j["sim"]["default_core"] = to_string(default_core);
        j["sim"]["fast"]["over_unicorn"] = over_unicorn;
        if (per_quarter) j["sim"]["fast"]["host_instructions_per_quarter"] = *per_quarter;
        for (const CoreSpeed& c : speeds) {
            ordered_json& k = j["sim"][std::string(to_string(c.core))];
            k["speedup"] = c.skip.sim / c.skip.host;
            k["speedup_no_skip"] = c.noskip.sim / c.noskip.host;
            k["host_ns_per_quarter"]["total"] = c.cost.total_ns;
            if (c.cost.samples) {
                k["host_ns_per_quarter"]["core"] = c.cost.core_ns;
                k["host_ns_per_quarter"]["models"] = c.cost.models_ns;
            }
        }
        j["sim"]["same_json"] = same_json;
        j["sim"]["same_vcd"] = same_vcd;
        j["sim"]["same_display_between_cores"] = same_display;
        j["debug"]["speedup"] = x(plain);
        j["debug"]["speedup_breakpoint_never_hit"] = x(unhit);
        j["debug"]["speedup_breakpoint_in_handler"] = x(hit);
        j["debug"]["breakpoint_stops"] = hit.stops;
        j["debug"]["speedup_watchpoint"] = x(watch);
        j["debug"]["watchpoint_stops"] = watch.stops;
        j["debug"]["same_course"] = same_course;
        // The core alone (its own bench, whose table follows), then the goals in one table.
        std::printf("\n");
        std::fflush(stdout);
        const std::string core_json = std::filesystem::temp_directory_path().string() + "/kestrel-core-bench-" +
                                      std::to_string(getpid()) + ".json";
        if (std::system((std::string("'" KESTREL_CORE_BENCH "' --json ") + core_json).c_str()) != 0)
            throw std::runtime_error("kestrel-core-bench failed");
        {
            std::ifstream cj(core_json);
            j["core"] = ordered_json::parse(cj);
        }
        std::filesystem::remove(core_json);
        print_goals(j);
        std::ofstream out(BENCH_JSON);
        out << j.dump(2) << "\n";
        out.close();
        if (!out) throw std::runtime_error(std::string("cannot write ") + BENCH_JSON);
        std::printf("\nwritten: %s\n", std::filesystem::weakly_canonical(BENCH_JSON).c_str());
        return same_json && same_vcd && same_course && same_display ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-bench: %s\n", e.what());
        return 1;
    }
}
