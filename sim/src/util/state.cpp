/*
 * Stores named fields as flat bytes, restores them, and lists them to compare two states. A
 * section is a length byte, its name, a 32-bit size in host byte order and its contents. Plain
 * fields are written without name or size, so reading must make the same calls in the same order
 * and with the same sizes as writing. Each enter() needs its leave(), since writer and reader both
 * keep a stack of open sections.
 */
#include "util/state.h"

#include <algorithm>

namespace ksim {

namespace {
void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }
}  // namespace

// Stores only the 256-byte pages that differ from the fill, after a bitmap telling which they are.
// 600 bytes make 3 pages, the last of 88 bytes, and a one-byte bitmap. When loading, m must
// already have its final size, because the page count comes from it.
void StateWalker::sparse(std::string_view name, std::vector<uint8_t>& m, uint8_t fill)
{
    constexpr size_t kPage = 256;
    uint8_t blank[kPage];
    std::memset(blank, fill, kPage);
    const size_t pages = (m.size() + kPage - 1) / kPage;
    auto page_bytes = [&](size_t p) { return std::min(kPage, m.size() - p * kPage); };
    std::vector<uint8_t> used((pages + 7) / 8, 0);
    if (!loading())
        for (size_t p = 0; p < pages; ++p)
            if (std::memcmp(m.data() + p * kPage, blank, page_bytes(p)) != 0)
                used[p / 8] = static_cast<uint8_t>(used[p / 8] | 1u << (p % 8));
    fixed(name, used);
    for (size_t p = 0; p < pages; ++p) {
        // On loading, a page marked blank is refilled, or its old contents would outlive the load.
        if (used[p / 8] >> (p % 8) & 1u) bytes(name, m.data() + p * kPage, page_bytes(p));
        else if (loading()) std::memset(m.data() + p * kPage, fill, page_bytes(p));
    }
}

void StateWriter::bytes(std::string_view, void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
}

void StateWriter::enter(std::string_view name)
{
    const auto len = static_cast<uint8_t>(name.size() < 255 ? name.size() : 255);
    out_.push_back(len);
    out_.insert(out_.end(), name.begin(), name.begin() + len);
    open_.push_back(out_.size());
    // Room for the size, which leave() fills in once the contents are known.
    out_.resize(out_.size() + 4);
}

void StateWriter::leave()
{
    const size_t at = open_.back();
    open_.pop_back();
    // The four size bytes do not count: a size field at 10 and an end at 24 give 10.
    put_u32(out_, at, static_cast<uint32_t>(out_.size() - at - 4));
}

void StateReader::need(std::string_view name, size_t n) const
{
    // The innermost open section is the limit, so a field cannot run into the bytes after it.
    const uint8_t* end = ends_.empty() ? end_ : ends_.back();
    if (static_cast<size_t>(end - p_) < n) {
        std::string where = names_.empty() ? std::string("snapshot") : names_.back();
        throw StateError(where + (name.empty() ? "" : "." + std::string(name)) + ": the snapshot ends early");
    }
}

void StateReader::bytes(std::string_view name, void* p, size_t n)
{
    need(name, n);
    if (n) std::memcpy(p, p_, n);
    p_ += n;
}

void StateReader::enter(std::string_view name)
{
    need(name, 1);
    const size_t len = *p_;
    need(name, 1 + len + 4);
    const std::string_view got(reinterpret_cast<const char*>(p_ + 1), len);
    const std::string_view want = name.substr(0, 255);
    if (got != want) throw StateError("the snapshot has section \"" + std::string(got) + "\" where the board has \"" + std::string(want) + "\"");
    p_ += 1 + len;
    uint32_t size = 0;
    std::memcpy(&size, p_, 4);
    p_ += 4;
    // Checked against the enclosing section before this one's end is pushed, so an inner section
    // cannot outreach its outer one.
    need(name, size);
    ends_.push_back(p_ + size);
    names_.emplace_back(name);
}

void StateReader::leave()
{
    if (p_ != ends_.back())
        throw StateError(names_.back() + ": the snapshot's section holds " +
                         std::to_string(ends_.back() - p_) + " bytes more than the board declares");
    ends_.pop_back();
    names_.pop_back();
}

void StateLister::bytes(std::string_view name, void* p, size_t n)
{
    std::string full;
    for (const auto& s : path_) full.append(s).append(".");
    full.append(name);
    const auto* b = static_cast<const uint8_t*>(p);
    entries_.push_back({std::move(full), std::vector<uint8_t>(b, b + n)});
}

std::vector<std::string> state_differences(const StateLister& a, const StateLister& b, size_t max)
{
    std::vector<std::string> out;
    const auto& x = a.entries();
    const auto& y = b.entries();
    const size_t n = x.size() < y.size() ? x.size() : y.size();
    for (size_t i = 0; i < n && out.size() < max; ++i) {
        // Entries are paired by position, which means nothing once the names differ, so the
        // comparison ends there.
        if (x[i].name != y[i].name) {
            out.push_back(x[i].name + " / " + y[i].name + " (the listings part here)");
            return out;
        }
        // Adjacent entries of one name, such as the pages of sparse(), are reported once.
        if (x[i].bytes != y[i].bytes && (out.empty() || out.back() != x[i].name)) out.push_back(x[i].name);
    }
    if (x.size() != y.size() && out.size() < max) out.push_back("(one listing has " + std::to_string(x.size()) + " fields, the other " + std::to_string(y.size()) + ")");
    return out;
}

}  // namespace ksim
