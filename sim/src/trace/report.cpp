#include "trace/report.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "chip/stm32f407_map.h"
#include "util/fnv1a.h"

namespace ksim {

namespace {
std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// Where an instruction is: null for no instruction (pc 0: what a block noticed in its own events), for a
// function the image does not name and for a line its line table does not give.
nlohmann::ordered_json pc_of(uint32_t pc) { return pc ? nlohmann::ordered_json(hex(pc)) : nullptr; }
nlohmann::ordered_json function_of(const ElfImage& image, uint32_t pc)
{
    std::string name = pc ? image.function_at(pc).first : std::string();
    return name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::move(name));
}
nlohmann::ordered_json line(const ReportRequest& req, uint32_t pc)
{
    std::string l = pc && req.line_of ? req.line_of(pc) : std::string();
    return l.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::move(l));
}

// FNV-1a over the image's loaded bytes and their addresses: which image ran, whatever its path.
std::string loaded_bytes_fnv(const ElfImage& image)
{
    uint64_t h = kFnv1aBasis;
    for (const auto& s : image.segments()) {
        const uint8_t addr[4] = {static_cast<uint8_t>(s.paddr), static_cast<uint8_t>(s.paddr >> 8),
                                 static_cast<uint8_t>(s.paddr >> 16), static_cast<uint8_t>(s.paddr >> 24)};
        h = fnv1a(addr, h);
        h = fnv1a(s.bytes, h);
    }
    char out[24];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

nlohmann::ordered_json sensor_json(const Board& board, const SensorSettings* s)
{
    nlohmann::ordered_json j;
    if (!s) {
        j["kind"] = "other";
        j["description"] = board.config().sensor ? board.config().sensor->describe() : std::string();
    } else if (s->codes) {
        j["kind"] = "codes";
        j["codes"] = *s->codes;
    } else if (s->input) {
        j["kind"] = "waveform";
        j["file"] = s->input->source();
        j["points"] = s->input->points().size();
        j["time_base"] = s->input->time_base() == WaveformSensor::TimeBase::seconds ? "seconds" : "period";
    } else {
        j["kind"] = "sine";
        j["phase_deg"] = s->phase;
        j["amplitude"] = s->amplitude;
        j["offset"] = s->offset;
        j["noise"] = s->noise;
        j["seed"] = s->seed;
    }
    j["pa2"] = board.config().pa2_code;
    return j;
}

// What was run: the image, the core, the sensor, the switches and faults, the time asked for, the exit status.
nlohmann::ordered_json run_json(const Board& board, const ElfImage& image, const ReportRequest& req)
{
    const BoardConfig& cfg = board.config();
    nlohmann::ordered_json j;
    uint64_t bytes = 0;
    for (const auto& s : image.segments()) bytes += s.bytes.size();
    j["image"] = {{"path", req.elf}, {"entry", hex(image.entry())}, {"bytes", bytes}, {"fnv1a64", loaded_bytes_fnv(image)},
                  {"line_table", image.has_lines()}};
    j["core"] = to_string(cfg.cpu.core);
    j["cycle_model"] = cfg.cpu.timing == CycleTiming::Flash ? "flash" : "ideal";
    j["time_s"] = req.time_s ? nlohmann::ordered_json(*req.time_s) : nullptr;
    j["sensor"] = sensor_json(board, req.sensor);
    auto switches = nlohmann::ordered_json::array();
    for (const auto& p : cfg.switches)
        switches.push_back({{"switch", std::string(switch_name(p.pin))}, {"from_s", p.from},
                            {"to_s", std::isfinite(p.to) ? nlohmann::ordered_json(p.to) : nullptr}});
    j["switches"] = switches;
    auto faults = nlohmann::ordered_json::array();
    for (const auto& f : cfg.faults) {
        nlohmann::ordered_json fj{{"fault", std::string(fault_name(f.kind))}, {"from_s", f.at_s}};
        if (fault_has_param(f.kind)) fj["param"] = f.param;
        faults.push_back(fj);
    }
    j["faults"] = faults;
    j["lcd_power_ms"] = cfg.lcd_power_ms;
    j["exit_status"] = req.exit_status;
    return j;
}

// Interrupt and exception counts by name, with their numbers.
void interrupts(const Board& board, nlohmann::ordered_json& j)
{
    nlohmann::ordered_json counts = nlohmann::ordered_json::object(), lines = nlohmann::ordered_json::object();
    const auto& e = board.cpu().entries();
    for (unsigned n = 16; n < e.size(); ++n) {
        if (!e[n]) continue;
        const unsigned irq = n - 16;
        const std::string name =
            irq < stm32f407::irq::kCount ? std::string(stm32f407::kIrqNames[irq]) : "IRQ" + std::to_string(irq);
        counts[name] = e[n];
        lines[name] = irq;
    }
    nlohmann::ordered_json sys = nlohmann::ordered_json::object(), numbers = nlohmann::ordered_json::object();
    for (unsigned n = 1; n < 16; ++n) {
        if (!e[n]) continue;
        const std::string_view known = stm32f407::kSystemExceptionNames[n];
        const std::string name = known.empty() ? "exception" + std::to_string(n) : std::string(known);
        sys[name] = e[n];
        numbers[name] = n;
    }
    j["irq"] = {{"count", counts}, {"lines", lines}, {"system_exceptions", sys}, {"exception_numbers", numbers}};
}

nlohmann::ordered_json bus_reports(const Board& board, std::string_view kind, const ElfImage& image,
                                   const ReportRequest& req)
{
    auto list = nlohmann::ordered_json::array();
    for (const auto& r : board.chip.diag.entries()) {
        if (r.kind != kind || !r.access) continue;
        const DiagAccess& a = *r.access;
        nlohmann::ordered_json j;
        j["pc"] = pc_of(r.pc);
        j["function"] = function_of(image, r.pc);
        j["line"] = line(req, r.pc);
        j["access"] = a.write ? "write" : "read";
        j["addr"] = hex(a.addr);
        j["block"] = board.chip.bus.block_name(a.addr);
        j["size"] = a.size;
        if (a.write) j["value"] = hex(a.value);
        j["first_s"] = board.chip.clock.seconds(r.first);
        j["count"] = r.count;
        list.push_back(j);
    }
    return list;
}
// A word of memory as the type asked for; a float that is not finite as "nan", "inf" or "-inf".
nlohmann::ordered_json typed(SymbolRequest::Type type, uint32_t v)
{
    switch (type) {
    case SymbolRequest::Type::U32: return v;
    case SymbolRequest::Type::I32: return static_cast<int32_t>(v);
    case SymbolRequest::Type::F32: {
        const float f = std::bit_cast<float>(v);
        if (f != f) return "nan";
        if (f == std::numeric_limits<float>::infinity()) return "inf";
        if (f == -std::numeric_limits<float>::infinity()) return "-inf";
        return f;
    }
    }
    return v;
}

nlohmann::ordered_json diagnostics(const Board& board, const ElfImage& image, const ReportRequest& req)
{
    auto list = nlohmann::ordered_json::array();
    for (const auto& d : board.chip.diag.entries()) {
        nlohmann::ordered_json j;
        j["source"] = d.source;
        j["kind"] = d.kind;
        j["pc"] = pc_of(d.pc);
        j["function"] = function_of(image, d.pc);
        j["line"] = line(req, d.pc);
        j["time_s"] = board.chip.clock.seconds(d.first);
        j["count"] = d.count;
        j["detail"] = d.detail;
        if (d.access) {
            j["access"] = d.access->write ? "write" : "read";
            j["addr"] = hex(d.access->addr);
            j["size"] = d.access->size;
            if (d.access->write) j["value"] = hex(d.access->value);
        }
        list.push_back(j);
    }
    return list;
}
}  // namespace

nlohmann::ordered_json make_report(Board& board, const ElfImage& image, const ReportRequest& request)
{
    nlohmann::ordered_json j;
    j["schema_version"] = kReportSchemaVersion;
    j["elf"] = request.elf;
    j["sim_seconds"] = board.chip.clock.seconds();
    j["cycles"] = board.chip.clock.now();
    j["core_hz"] = board.chip.clock.hz();
    j["cycle_model"] = board.config().cpu.timing == CycleTiming::Flash ? "flash" : "ideal";
    j["run"] = run_json(board, image, request);

    const auto lines = board.lcd.lines();
    j["lcd"]["lines"] = {lines[0], lines[1]};
    j["lcd"]["updates"] = board.lcd.updates();
    auto history = nlohmann::ordered_json::array();
    if (request.frames)
        for (const auto& f : *request.frames) history.push_back({{"t", f.t}, {"lines", {f.lines[0], f.lines[1]}}});
    j["lcd"]["history"] = history;
    auto viol = nlohmann::ordered_json::array();
    for (const auto& v : board.lcd.violations())
        viol.push_back({{"time_s", static_cast<double>(v.time) * 1e-12}, {"what", v.what}});
    j["lcd"]["violations"] = viol;

    interrupts(board, j);

    if (const auto& f = board.cpu().fault()) {
        nlohmann::ordered_json fj;
        fj["kind"] = f->kind;
        fj["pc"] = hex(f->pc);
        fj["function"] = function_of(image, f->pc);
        fj["line"] = line(request, f->pc);
        auto frames = nlohmann::ordered_json::array();
        if (request.backtrace)
            for (const auto& fr : request.backtrace(*f))
                frames.push_back({{"pc", hex(fr.pc)}, {"function", function_of(image, fr.site)},
                                  {"line", line(request, fr.site)}, {"exception", fr.exception}});
        fj["backtrace"] = frames;
        fj["time_s"] = board.chip.clock.seconds(f->when);
        nlohmann::ordered_json regs;
        static constexpr const char* kNames[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6",
                                                 "r7", "r8", "r9", "r10", "r11", "r12"};
        for (unsigned i = 0; i < 13; ++i) regs[kNames[i]] = hex(f->r[i]);
        regs["sp"] = hex(f->r[13]);
        regs["lr"] = hex(f->r[14]);
        regs["pc"] = hex(f->r[15]);
        regs["xpsr"] = hex(f->xpsr);
        fj["registers"] = regs;
        fj["lockup"] = board.cpu().locked_up();
        j["fault"] = fj;
    } else {
        j["fault"] = nullptr;
    }
    j["unmodelled"] = bus_reports(board, diag::Unmodelled, image, request);
    j["clock_off"] = bus_reports(board, diag::ClockOff, image, request);
    j["diagnostics"] = diagnostics(board, image, request);
    j["diagnostics_dropped"] = board.chip.diag.dropped();
    j["timer_gaps"] = board.chip.timer_gaps();
    j["gpio_contentions"] = [&] {
        uint64_t n = 0;
        for (const auto& p : board.chip.ports) n += p->contentions();
        return n;
    }();

    // --peek and --symbol read the same way: memory as the core sees it, device registers through the bus;
    // null where no memory is.
    auto word = [&](uint32_t addr) -> std::optional<uint32_t> {
        const bool device = stm32f407::kMemory.peripherals.contains(addr, 4) || stm32f407::kMemory.system.contains(addr, 4);
        if (device) {
            if (auto v = board.chip.bus.peek(addr, 4)) return v;
            if (board.chip.bus.block_name(addr).empty()) return std::nullopt;
            return board.chip.bus.read(addr, 4, 0, board.chip.clock.now());   // a model without peek yet
        }
        uint32_t v = 0;
        if (!board.cpu().read(addr, &v, 4)) return std::nullopt;
        return v;
    };
    nlohmann::ordered_json peek = nlohmann::ordered_json::object();
    for (const auto& p : request.peeks) {
        const auto v = word(p.addr);
        if (v) peek[p.text] = *v;
        else peek[p.text] = nullptr;
    }
    j["peek"] = peek;

    nlohmann::ordered_json syms = nlohmann::ordered_json::object();
    for (const auto& s : request.symbols) {
        const ElfSymbol* sym = image.symbol(s.name);
        const auto read = sym ? word(sym->value) : std::nullopt;
        syms[s.name] = read ? typed(s.type, *read) : nlohmann::ordered_json(nullptr);
    }
    j["symbols"] = syms;

    nlohmann::ordered_json traces = nlohmann::ordered_json::object(), more = nlohmann::ordered_json::object();
    if (request.symbol_traces)
        for (const auto& t : *request.symbol_traces) {
            auto list = nlohmann::ordered_json::array();
            for (const auto& [when, v] : t.writes) list.push_back({when, typed(t.symbol.type, v)});
            traces[t.symbol.name] = list;
            more[t.symbol.name] = t.more;
        }
    j["symbols_trace"] = traces;
    j["symbols_trace_more"] = more;

    // Only what the firmware's run determines: the report is the same with and without idle skipping.
    j["stats"] = {{"events", board.chip.sched.executed()},
                  {"late_wake_events", board.chip.sched.late_wakes()},
                  {"unknown_encodings", board.cpu().unknown_encodings()}};
    return j;
}

}  // namespace ksim
