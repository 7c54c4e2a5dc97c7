#include "debug/periph_trace.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace ksim::debug {

PeriphTrace::PeriphTrace(Bus& bus, const Clock& clock, const PeriphTraceOptions& opt, std::ostream* file,
                         TraceWindow window, Locate locate, RegisterNames names)
    : bus_(bus), clock_(clock), blocks_(opt.blocks.begin(), opt.blocks.end()), window_(window),
      locate_(std::move(locate)), names_(std::move(names)), out_(file ? file : &std::cerr), to_stderr_(!file)
{
    std::set<std::string> known;
    bus_.for_each_block([&](uint32_t, uint32_t, const Peripheral& p) { known.emplace(p.name()); });
    for (const auto& b : blocks_)
        if (!known.count(b)) {
            std::string list;
            for (const auto& k : known) {
                if (!list.empty()) list += ',';
                list += k;
            }
            std::string why = "--trace-periph: no block '";
            why += b;
            why += "' on the bus (";
            why += list;
            why += " or all)";
            throw std::runtime_error(why);
        }
    *out_ << "# time_s pc where block register access value [fields changed]\n";
    bus_.set_observer([this](const BusAccess& a) { access(a); });
}

PeriphTrace::~PeriphTrace() { bus_.set_observer({}); }

void PeriphTrace::finish()
{
    bus_.set_observer({});
    out_->flush();
    if (to_stderr_ && !*out_) throw std::runtime_error("--trace-periph: cannot write to standard error");
}

void PeriphTrace::access(const BusAccess& a)
{
    const std::string name = a.block ? std::string(a.block->name()) : "BUS";
    if (!blocks_.empty() && !blocks_.count(name)) return;
    if (!window_.contains(clock_.seconds(a.when))) return;
    *out_ << format(a) << '\n';
    ++lines_;
}

std::string PeriphTrace::format(const BusAccess& a) const
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.9f 0x%08x ", clock_.seconds(a.when), a.pc);
    std::string s = buf;
    s += locate_ ? locate_(a.pc) : std::string("?");
    s += ' ';
    s += a.block ? std::string(a.block->name()) : "BUS";
    s += ' ';
    const auto desc = a.block && names_ ? names_(*a.block, a.offset & ~3u) : std::nullopt;
    if (desc) {
        s += desc->name;
    } else {
        std::snprintf(buf, sizeof buf, "+0x%03x", a.offset);
        s += buf;
    }
    if (a.size != 4) s += a.size == 1 ? ".b" : ".h";
    s += a.write ? " write " : " read ";
    std::snprintf(buf, sizeof buf, a.size == 1 ? "0x%02x" : a.size == 2 ? "0x%04x" : "0x%08x", a.value);
    s += buf;
    if (!a.reached) {
        s += " (not taken: no register, or its clock is off)";
        return s;
    }
    if (!a.write || a.before == a.after) return s;
    // Fields of a write whose value changed.
    std::string fields;
    uint32_t named = 0;
    if (desc)
        for (const auto& f : desc->fields) {
            const uint32_t mask = (f.width >= 32 ? ~0u : (1u << f.width) - 1u) << f.lsb;
            named |= mask;
            const uint32_t shift = 8 * (a.offset & 3);
            const uint32_t was = ((a.before << shift) & mask) >> f.lsb, now = ((a.after << shift) & mask) >> f.lsb;
            if (was == now) continue;
            std::snprintf(buf, sizeof buf, " %s %u->%u", f.name.c_str(), was, now);
            fields += buf;
        }
    if (const uint32_t other = (a.before ^ a.after) & ~named) {
        std::snprintf(buf, sizeof buf, " bits 0x%08x->0x%08x", a.before & other, a.after & other);
        fields += buf;
    }
    return s + " [" + fields.substr(1) + "]";
}

}  // namespace ksim::debug
