/*
 * Turns what the board's parts have gathered during a run into a short list of counted findings,
 * one for each requested kind that occurred. A kind is a plain string: five names have a branch of
 * their own in findings(), which reads the display, ADC1, the timers, the ports or the session.
 * The other names are looked up as they stand among the diagnostics entries. The session is only
 * read, so asking twice changes no count.
 */
#include "run/checks.h"

#include <bit>
#include <cstdio>

#include "board/stall_watch.h"
#include "core/diagnostics.h"

namespace ksim {

namespace {
std::string at(double seconds, uint32_t pc)
{
    char b[64];
    std::snprintf(b, sizeof b, " at pc 0x%08X, t = %.6f s", pc, seconds);
    return b;
}

// Occurrences of one diagnostics kind and the first of them.
Finding diag_finding(const Board& board, std::string_view kind)
{
    Finding f{std::string(kind), 0, {}};
    for (const auto& d : board.chip.diag.entries()) {
        if (d.kind != kind) continue;
        // The first matching entry supplies the text, with its own first time and pc; later
        // entries of the kind only add to the count.
        if (f.count == 0) {
            f.first = d.source;
            if (d.access) {
                char b[48];
                std::snprintf(b, sizeof b, " %s 0x%08X", d.access->write ? "write" : "read", d.access->addr);
                f.first += b;
            }
            if (!d.detail.empty()) f.first += ": " + d.detail;
            f.first += at(board.chip.clock.seconds(d.first), d.pc);
        }
        f.count += d.count;
    }
    return f;
}
}  // namespace

// A name added here needs either a branch in findings() or a diagnostics kind with the same
// string. findings() does not refuse other names: they match no entry, count 0 and drop out, so
// is_check_kind() is what tells a mistyped name from a clean result.
const std::vector<CheckKind>& check_kinds()
{
    static const std::vector<CheckKind> kinds = {
        {"violations", "display write timing violations and writes while it is busy"},
        {diag::Unmodelled, "accesses to registers the board does not model"},
        {diag::ClockOff, "accesses to a block whose clock is off"},
        {"overrun", "overruns of ADC1, the measured input (ADC2 overruns by design: its data is never read)"},
        {"timer-gaps", "timer features used but not modelled"},
        {"contention", "pins driven at opposite levels by the port and a part on the board"},
        {"fault", "a firmware fault or lock-up"},
        {diag::UnmodelledField, "a register field the model does not reproduce was set"},
        {diag::Reserved, "reserved bits written with other than their reset value"},
        {diag::ReadOnly, "writes to read-only registers or fields"},
        {StallWatch::kKind, "the firmware polled one device register for over 100 ms with no interrupt taken"},
    };
    return kinds;
}

bool is_check_kind(std::string_view name)
{
    for (const auto& k : check_kinds())
        if (k.name == name) return true;
    return false;
}

// A subset of check_kinds(): overruns, contention and the remaining diagnostics kinds count only
// when asked for by name.
const std::vector<std::string>& no_violation_kinds()
{
    static const std::vector<std::string> kinds = {"violations", std::string(diag::Unmodelled),
                                                   std::string(diag::ClockOff), "timer-gaps", "fault"};
    return kinds;
}

std::vector<Finding> findings(const Session& session, const std::vector<std::string>& kinds)
{
    const Board& board = session.board();
    std::vector<Finding> out;
    for (const auto& k : kinds) {
        Finding f{k, 0, {}};
        if (k == "violations") {
            const auto& v = board.lcd.violations();
            f.count = v.size();
            if (!v.empty()) {
                char b[48];
                // The scale takes the display's times as picoseconds: 2500000000 prints as
                // 0.002500 s.
                std::snprintf(b, sizeof b, " at t = %.6f s", static_cast<double>(v[0].time) * 1e-12);
                f.first = v[0].what + b;
            }
        } else if (k == "overrun") {
            // ADC2 converts PA2 alongside and nothing reads it: its overrun is part of the design.
            f.count = board.chip.adc1.stats().overruns;
            if (f.count) f.first = "ADC1 data register not read before the next conversion ended";
        } else if (k == "timer-gaps") {
            // Counts distinct features, not uses: with down-counting (bit 0) and DMA (bit 8)
            // selected the mask is 0x00000101 and the count 2, however often each was used.
            f.count = static_cast<uint64_t>(std::popcount(board.chip.timer_gaps()));
            if (f.count) {
                char b[48];
                std::snprintf(b, sizeof b, "gap bits 0x%08X", board.chip.timer_gaps());
                f.first = b;
            }
        } else if (k == "contention") {
            for (const auto& p : board.chip.ports) f.count += p->contentions();
            if (f.count) f.first = "see the VCD trace";
        } else if (k == "fault") {
            if (const auto& fault = session.fault()) {
                f.count = 1;
                f.first = session.fault_line(*fault);
            }
        } else {
            f = diag_finding(board, k);
        }
        if (f.count) out.push_back(std::move(f));
    }
    return out;
}

}  // namespace ksim
