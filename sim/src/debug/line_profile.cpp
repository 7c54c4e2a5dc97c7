#include "debug/line_profile.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <ostream>
#include <stdexcept>

namespace ksim::debug {

LineProfile::LineProfile(const ElfImage& image, const SourceMap& sources, CycleModel::Fetch fetch)
    : image_(image), sources_(sources), model_(std::move(fetch))
{
}

unsigned LineProfile::line_id(uint32_t addr)
{
    // A line inlined into several functions counts apart in each.
    const auto l = image_.line_at(addr);
    const std::string fn = sources_.function(addr);
    const std::string function = fn.substr(0, fn.find('+'));
    const std::string line = l ? l->file + ":" + std::to_string(l->line) : "?";
    auto [it, added] = ids_.emplace(line + '\t' + function, static_cast<unsigned>(names_.size()));
    if (added) {
        names_.push_back(line);
        functions_.push_back(function);
        cycles_.push_back(0);
    }
    return it->second;
}

void LineProfile::block(uint32_t addr, uint32_t size, uint32_t cycles)
{
    const uint64_t key = uint64_t{addr} << 32 | size;
    auto it = blocks_.find(key);
    if (it == blocks_.end()) {
        std::vector<Charge> charges;
        for (const InsnInfo& i : model_.block(addr, size).insns) charges.push_back({line_id(i.addr), i.cycles});
        it = blocks_.emplace(key, std::move(charges)).first;
    }
    uint32_t charged = 0;
    for (const Charge& c : it->second) {
        cycles_[c.line_id] += c.cycles;
        charged += c.cycles;
    }
    if (!it->second.empty()) {
        last_first_line_ = it->second.front().line_id;
        have_last_ = true;
        if (cycles > charged) cycles_[last_first_line_] += cycles - charged;
    }
    total_ += std::max(cycles, charged);
}

void LineProfile::idle(uint64_t cycles)
{
    if (!have_last_) return;
    cycles_[last_first_line_] += cycles;
    total_ += cycles;
}

void LineProfile::write(std::ostream& out) const
{
    std::vector<size_t> order(names_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return cycles_[a] != cycles_[b] ? cycles_[a] > cycles_[b] : names_[a] < names_[b];
    });
    char buf[96];
    std::snprintf(buf, sizeof buf, "%14s %7s  %s\n", "cycles", "share", "line  function");
    out << buf;
    for (const size_t i : order) {
        if (!cycles_[i]) continue;
        std::snprintf(buf, sizeof buf, "%14llu %6.2f%%  ", static_cast<unsigned long long>(cycles_[i]),
                      total_ ? 100.0 * static_cast<double>(cycles_[i]) / static_cast<double>(total_) : 0.0);
        out << buf << names_[i] << "  " << functions_[i] << '\n';
    }
}

}  // namespace ksim::debug
