/*
 * Turns a program address into readable text: the demangled function and offset, followed by file
 * and line where the image's line table covers it. frame() and where() combine function() and
 * line().
 */
#include "image/source_map.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

namespace ksim {

namespace {
// C++ names as the source spells them.
std::string demangle(const std::string& name)
{
    if (!name.starts_with("_Z")) return name;
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string r = status == 0 && d ? d : name;
    // The demangler's buffer comes from malloc, and free() accepts the null it returns on failure.
    std::free(d);
    return r;
}
}  // namespace

std::string SourceMap::function(uint32_t pc) const { return function(pc, pc); }

std::string SourceMap::function(uint32_t site, uint32_t pc) const
{
    const auto [mangled, start] = image_.function_at(site);
    std::string name = demangle(mangled);
    char buf[24];
    if (name.empty()) {
        std::snprintf(buf, sizeof buf, "0x%08x", pc);
        return buf;
    }
    // Bit 0 of a Thumb function's symbol is the instruction-set flag, not part of the address:
    // start 0x08000401 and pc 0x0800041a give +0x1a.
    const uint32_t off = pc - (start & ~1u);
    if (off == 0) return name;
    std::snprintf(buf, sizeof buf, "+0x%x", off);
    return name + buf;
}

std::string SourceMap::line(uint32_t pc) const
{
    const auto l = image_.line_at(pc);
    return l ? l->file + ":" + std::to_string(l->line) : std::string();
}

std::string SourceMap::frame(const StackFrame& f) const
{
    const std::string l = line(f.lookup_pc());
    const std::string fn = function(f.lookup_pc(), f.pc);
    return l.empty() ? fn : fn + " (" + l + ")";
}

std::string SourceMap::where(uint32_t pc) const
{
    const std::string l = line(pc);
    return l.empty() ? function(pc) : function(pc) + " (" + l + ")";
}

}  // namespace ksim
