#include "core/diagnostics.h"

namespace ksim {

namespace {
void key_of(std::string& k, std::string_view source, std::string_view kind, const std::string& detail, uint32_t pc,
            const std::optional<DiagAccess>& a)
{
    k.clear();
    k.append(source).push_back('\x1F');
    k.append(kind).push_back('\x1F');
    k.append(reinterpret_cast<const char*>(&pc), sizeof pc);
    if (a) {
        k.push_back(a->write ? 'w' : 'r');
        k.append(reinterpret_cast<const char*>(&a->addr), sizeof a->addr);
        k.push_back(static_cast<char>(a->size));
    }
    k.push_back('\x1F');
    k.append(detail);
}
}  // namespace

uint32_t Diagnostics::pc_now() const
{
    if (access_pc_) return *access_pc_;
    return pc_source_ ? pc_source_() : 0;
}

void Diagnostics::report(std::string_view source, std::string_view kind, std::string detail,
                         std::optional<DiagAccess> access)
{
    report_at(source, kind, std::move(detail), pc_now(), clock_ ? clock_->now() : 0, access);
}

void Diagnostics::report_model(std::string_view source, std::string_view kind, std::string detail)
{
    report_at(source, kind, std::move(detail), access_pc_.value_or(0), clock_ ? clock_->now() : 0);
}

void Diagnostics::report_model(std::string_view source, std::string_view kind, std::string detail, Memo& memo)
{
    const uint32_t pc = access_pc_.value_or(0);
    const bool plain = detail.empty();
    if (plain && repeat(memo, kind)) return;
    const auto at = add(source, kind, std::move(detail), pc, clock_ ? clock_->now() : 0, std::nullopt);
    if (plain && at) memo = Memo{kind.data(), kind.size(), pc, *at, generation_};
}

void Diagnostics::report_at(std::string_view source, std::string_view kind, std::string detail, uint32_t pc,
                            Cycle when, std::optional<DiagAccess> access)
{
    add(source, kind, std::move(detail), pc, when, access);
}

std::optional<size_t> Diagnostics::add(std::string_view source, std::string_view kind, std::string detail, uint32_t pc,
                                       Cycle when, std::optional<DiagAccess> access)
{
    key_of(key_, source, kind, detail, pc, access);
    if (auto it = index_.find(key_); it != index_.end()) {
        ++entries_[it->second].count;
        return it->second;
    }
    if (entries_.size() >= kMaxEntries) {
        ++dropped_;
        return std::nullopt;
    }
    index_.emplace(key_, entries_.size());
    entries_.push_back(Diagnostic{std::string(source), std::string(kind), std::move(detail), pc, when, 1, access});
    return entries_.size() - 1;
}

uint64_t Diagnostics::count(std::string_view source, std::string_view kind) const
{
    uint64_t n = 0;
    for (const auto& e : entries_)
        if (e.source == source && e.kind == kind) n += e.count;
    return n;
}

void Diagnostics::clear()
{
    entries_.clear();
    index_.clear();
    dropped_ = 0;
    ++generation_;
}

void Diagnostics::walk_state(StateWalker& w)
{
    w("access_pc", access_pc_);
    const uint32_t n = w.length("entries", entries_.size(), kMaxEntries);
    if (w.loading()) entries_.assign(n, Diagnostic{});
    for (Diagnostic& d : entries_) w("entry", d);
    w("dropped", dropped_);
    if (!w.loading()) return;
    index_.clear();
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Diagnostic& d = entries_[i];
        key_of(key_, d.source, d.kind, d.detail, d.pc, d.access);
        index_.emplace(key_, i);
    }
    ++generation_;
}

}  // namespace ksim
