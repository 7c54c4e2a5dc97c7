#include "debug/coverage.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <stdexcept>

namespace ksim::debug {

Coverage::Coverage(const ElfImage& image)
{
    std::map<std::string, unsigned> file_ids;
    std::map<std::pair<unsigned, unsigned>, unsigned> ids;
    image.for_each_line([&](uint32_t addr, uint32_t end, const std::string& name, unsigned line) {
        if (line == 0 || end <= addr) return;
        const auto [f, new_file] = file_ids.emplace(name, static_cast<unsigned>(files_.size()));
        if (new_file) files_.push_back(name);
        const unsigned file = f->second;
        auto [it, added] = ids.emplace(std::pair{file, line}, static_cast<unsigned>(lines_.size()));
        if (added) lines_.emplace_back(file, line);
        ranges_.push_back({addr, end, it->second});
    });
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.addr < b.addr; });
    count_.assign(lines_.size(), 0);
}

const std::vector<unsigned>& Coverage::lines_of(uint32_t addr, uint32_t size)
{
    const uint64_t key = uint64_t{addr} << 32 | size;
    auto it = block_lines_.find(key);
    if (it != block_lines_.end()) return it->second;
    std::vector<unsigned> ids;
    auto r = std::upper_bound(ranges_.begin(), ranges_.end(), addr, [](uint32_t a, const Range& x) { return a < x.addr; });
    if (r != ranges_.begin()) --r;
    for (; r != ranges_.end() && r->addr < addr + size; ++r)
        if (r->end > addr && std::find(ids.begin(), ids.end(), r->line_id) == ids.end()) ids.push_back(r->line_id);
    return block_lines_.emplace(key, std::move(ids)).first->second;
}

void Coverage::block(uint32_t addr, uint32_t size)
{
    for (const unsigned id : lines_of(addr, size)) ++count_[id];
}

LineHits Coverage::hits() const
{
    LineHits h;
    for (size_t id = 0; id < lines_.size(); ++id)
        h[files_[lines_[id].first]][lines_[id].second] += count_[id];
    return h;
}

void Coverage::write(std::ostream& out, const std::string& test_name) const { write_lcov(out, test_name, hits()); }

}  // namespace ksim::debug
