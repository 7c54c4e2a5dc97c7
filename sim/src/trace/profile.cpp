#include "trace/profile.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>

namespace ksim {

Profiler::Profiler(Board& board, const ElfImage& image) : image_(image)
{
    board.cpu().on_block = [this](uint32_t addr, Cycle, uint32_t cycles) {
        const int fn = function_of(addr);
        // A block of a function already on the stack is a return to it; any other function is a call.
        auto it = std::find(stack_.rbegin(), stack_.rend(), fn);
        const size_t floor = exception_marks_.empty() ? 0 : exception_marks_.back();
        if (it != stack_.rend() && static_cast<size_t>(stack_.rend() - it) > floor)
            stack_.resize(static_cast<size_t>(stack_.rend() - it));
        else
            stack_.push_back(fn);
        charge(cycles);
    };
    board.cpu().on_idle_skip = [this](Cycle cycles) { charge(cycles); };
    // Others watch exception entries too (the stall watch): theirs runs first.
    board.cpu().on_exception_entry = [this, before = std::move(board.cpu().on_exception_entry)](unsigned n, Cycle start,
                                                                                             Cycle handler) {
        if (before) before(n, start, handler);
        stack_.push_back(intern(n >= 16 ? "[IRQ " + std::to_string(n - 16) + "]" : "[exception " + std::to_string(n) + "]"));
        exception_marks_.push_back(stack_.size());
        stack_.push_back(intern("[entry]"));
        charge(handler - start);
        stack_.pop_back();
    };
    board.cpu().on_exception_return = [this](unsigned, Cycle start, Cycle done) {
        if (exception_marks_.empty()) return;
        stack_.resize(exception_marks_.back());
        exception_marks_.pop_back();
        stack_.push_back(intern("[return]"));
        charge(done - start);
        stack_.resize(stack_.size() - 2);
    };
}

int Profiler::intern(const std::string& name)
{
    auto [it, added] = ids_.emplace(name, static_cast<int>(names_.size()));
    if (added) {
        names_.push_back(name);
        self_.push_back(0);
    }
    return it->second;
}

int Profiler::function_of(uint32_t addr)
{
    auto it = block_fn_.find(addr);
    if (it != block_fn_.end()) return it->second;
    auto [name, start] = image_.function_at(addr);
    int status = 0;
    if (char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status)) {
        if (status == 0) name = plain;
        std::free(plain);
    }
    if (name.empty()) {
        char b[24];
        std::snprintf(b, sizeof b, "0x%08X", addr);
        name = b;
    }
    const int id = intern(name);
    block_fn_.emplace(addr, id);
    return id;
}

void Profiler::charge(uint64_t cycles)
{
    total_ += cycles;
    if (stack_.empty()) return;
    self_[static_cast<size_t>(stack_.back())] += cycles;
    stacks_[stack_] += cycles;
}

void Profiler::write_flat(std::ostream& flat) const
{
    std::vector<size_t> order(names_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return self_[a] != self_[b] ? self_[a] > self_[b] : names_[a] < names_[b];
    });
    // The figures in fixed columns, the name as it is, however long.
    char cols[64];
    std::snprintf(cols, sizeof cols, "%14s %7s  ", "cycles", "share");
    flat << cols << "function\n";
    for (size_t i : order) {
        if (self_[i] == 0) continue;
        std::snprintf(cols, sizeof cols, "%14llu %6.2f%%  ", static_cast<unsigned long long>(self_[i]),
                      total_ ? 100.0 * static_cast<double>(self_[i]) / static_cast<double>(total_) : 0.0);
        flat << cols << names_[i] << '\n';
    }
}

void Profiler::write_folded(std::ostream& folded) const
{
    for (const auto& [stack, cycles] : stacks_) {
        for (size_t i = 0; i < stack.size(); ++i) folded << (i ? ";" : "") << names_[static_cast<size_t>(stack[i])];
        folded << ' ' << cycles << '\n';
    }
}

}  // namespace ksim
