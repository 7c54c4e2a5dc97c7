#include "board/faults.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace ksim {

namespace {
struct Named { std::string_view name; FaultKind kind; bool param; bool timed; };
constexpr Named kFaults[] = {
    {"hse-dead", FaultKind::HseDead, false, false},
    {"adc-stuck", FaultKind::AdcStuck, true, true},
    {"adc-open", FaultKind::AdcOpen, false, true},
    {"excitation-open", FaultKind::ExcitationOpen, false, true},
    {"switch-bounce", FaultKind::SwitchBounce, true, false},
    {"lcd-unplugged", FaultKind::LcdUnplugged, false, true},
};

std::string quoted(std::string_view s)
{
    std::string out = "'";
    for (char c : s.substr(0, 40)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out + (s.size() > 40 ? "...'" : "'");
}
}  // namespace

BoardFault parse_fault(std::string_view text)
{
    std::string_view name = text, param, at;
    if (const auto p = name.find('@'); p != std::string_view::npos) {
        at = name.substr(p + 1);
        name = name.substr(0, p);
    }
    if (const auto p = name.find(':'); p != std::string_view::npos) {
        param = name.substr(p + 1);
        name = name.substr(0, p);
    }
    const Named* f = nullptr;
    for (const Named& n : kFaults)
        if (n.name == name) f = &n;
    if (!f) throw std::invalid_argument("unknown fault " + quoted(name) + " (see --help)");
    BoardFault out{f->kind};
    if (f->param) {
        uint32_t v = 0;
        const auto [p, ec] = std::from_chars(param.data(), param.data() + param.size(), v);
        const uint32_t max = f->kind == FaultKind::AdcStuck ? 4095 : 1000;
        if (param.empty() || ec != std::errc() || p != param.data() + param.size() || v > max)
            throw std::invalid_argument(std::string(f->name) + " needs :N with N 0.." + std::to_string(max) + ", not " +
                                        quoted(param));
        out.param = v;
    } else if (!param.empty()) {
        throw std::invalid_argument(std::string(f->name) + " takes no parameter");
    }
    if (!at.empty()) {
        if (!f->timed) throw std::invalid_argument(std::string(f->name) + " is in effect from power-on; it takes no @T");
        double t = 0;
        const auto [p, ec] = std::from_chars(at.data(), at.data() + at.size(), t);
        if (ec != std::errc() || p != at.data() + at.size() || !std::isfinite(t) || t < 0)
            throw std::invalid_argument(std::string(f->name) + ": @" + quoted(at) + " is not a time in seconds >= 0");
        out.at_s = t;
    }
    return out;
}

std::string_view fault_name(FaultKind kind)
{
    for (const Named& n : kFaults)
        if (n.kind == kind) return n.name;
    return {};
}

bool fault_has_param(FaultKind kind)
{
    for (const Named& n : kFaults)
        if (n.kind == kind) return n.param;
    return false;
}

std::string_view fault_help()
{
    return R"(board faults (--fault NAME[@T], repeatable; T: seconds of simulated time, default 0):
  hse-dead             the 8 MHz crystal never starts (from power-on)
  adc-stuck:CODE[@T]   PA1 stuck at CODE (0..4095)
  adc-open[@T]         PA1 floating: noise around mid-scale
  excitation-open[@T]  the sensor sees no excitation (PB8 open): it gives its offset alone
  switch-bounce:MS     every press and release of a switch chatters for MS milliseconds (0..1000)
  lcd-unplugged[@T]    the display is not connected: nothing reaches it
)";
}

}  // namespace ksim
