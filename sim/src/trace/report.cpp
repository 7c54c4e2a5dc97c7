#include "trace/report.h"

#include <bit>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "chip/stm32f407_map.h"

namespace ksim {

namespace {
std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::string line(const ReportRequest& req, uint32_t pc) { return pc && req.line_of ? req.line_of(pc) : std::string(); }

nlohmann::ordered_json bus_reports(const Board& board, std::string_view kind, const ElfImage& image,
                                   const ReportRequest& req)
{
    auto list = nlohmann::ordered_json::array();
    for (const auto& r : board.chip.diag.entries()) {
        if (r.kind != kind || !r.access) continue;
        const DiagAccess& a = *r.access;
        nlohmann::ordered_json j;
        j["pc"] = hex(r.pc);
        j["function"] = image.function_at(r.pc).first;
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
        j["pc"] = hex(d.pc);
        j["function"] = image.function_at(d.pc).first;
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

    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    const auto& e = board.cpu().entries();
    for (unsigned n = 16; n < e.size(); ++n)
        if (e[n]) counts[std::to_string(n - 16)] = e[n];
    j["irq"]["count"] = counts;
    nlohmann::ordered_json sys = nlohmann::ordered_json::object();
    for (unsigned n = 1; n < 16; ++n)
        if (e[n]) sys[std::to_string(n)] = e[n];
    j["irq"]["system_exceptions"] = sys;

    if (const auto& f = board.cpu().fault()) {
        nlohmann::ordered_json fj;
        fj["kind"] = f->kind;
        fj["pc"] = hex(f->pc);
        fj["function"] = image.function_at(f->pc).first;
        fj["line"] = line(request, f->pc);
        auto frames = nlohmann::ordered_json::array();
        if (request.backtrace)
            for (const auto& fr : request.backtrace(*f))
                frames.push_back({{"pc", hex(fr.pc)}, {"function", image.function_at(fr.site).first},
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
