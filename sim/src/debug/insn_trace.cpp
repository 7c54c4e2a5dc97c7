#include "debug/insn_trace.h"

#include <cstdio>
#include <stdexcept>

namespace ksim::debug {

InsnTrace::InsnTrace(std::ostream& out, const Clock& clock, const SourceMap& sources, Fetch fetch,
                     TraceWindow window)
    : out_(out), clock_(clock), sources_(sources), fetch_(fetch), model_(std::move(fetch)), window_(window)
{
    out_ << "# time_s cycle address cycles instruction [source line]; wait states per block\n";
}

void InsnTrace::block(uint32_t addr, uint32_t size, Cycle start, uint32_t cycles)
{
    // Once a write has failed the output drops the rest (its close reports why): no line is worth making.
    if (!out_ || !window_.contains(clock_.seconds(start))) return;
    const BlockCost& b = model_.block(addr, size);
    char buf[96];
    std::string last_line;
    for (const InsnInfo& i : b.insns) {
        const std::string fn = sources_.function(i.addr);
        const auto plus = fn.find('+');
        // A label line where execution enters a function.
        if (plus == std::string::npos) out_ << fn << ":\n";
        uint8_t bytes[4] = {};
        fetch_(i.addr, std::span<uint8_t>(bytes, i.size));
        const auto d = disasm_.one(i.addr, std::span<const uint8_t>(bytes, i.size));
        const Cycle at = start + i.before;
        std::snprintf(buf, sizeof buf, "%.9f %llu 0x%08x %2u  ", clock_.seconds(at), static_cast<unsigned long long>(at),
                      i.addr, i.cycles);
        out_ << buf << d.text;
        const std::string line = sources_.line(i.addr);
        if (!line.empty() && line != last_line) out_ << "    ; " << line;
        last_line = line;
        out_ << '\n';
    }
    if (cycles > b.cycles) out_ << "    ; +" << (cycles - b.cycles) << " wait-state cycles\n";
}

void InsnTrace::finish() { out_.flush(); }

}  // namespace ksim::debug
