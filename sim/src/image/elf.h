#pragma once
// The firmware image: loadable segments, sections and symbols of a 32-bit little-endian ARM executable,
// and from its DWARF the source line of an address and the call-frame rules of a PC. Read with elfutils
// (libelf, libdw); every header, table and segment is checked against the file and the chip's memory map
// (given by the caller) before use.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/memory_map.h"

namespace ksim {

struct ElfError : LoadError { using LoadError::LoadError; };

using ElfSegment = LoadSegment;

struct ElfSymbol { uint32_t value; uint32_t size; bool function; };

struct ElfSection {
    std::string name;
    uint32_t addr;
    uint32_t size;
    bool alloc;      // occupies memory at run time
    bool nobits;     // no bytes in the file (.bss and reservations)
};

struct SourceLine {
    std::string file;   // as the build records it, relative to the source root ("Core/Src/main.cpp")
    unsigned line = 0;
    bool operator==(const SourceLine&) const = default;
};

struct FunctionBounds {
    std::string name;   // the symbol's (mangled) name
    uint32_t start = 0;
    uint32_t end = 0;   // one past the last byte
};

// Where the caller's value of a register is, by the image's call-frame information (.debug_frame).
struct RegisterRule {
    enum class Kind : uint8_t {
        Undefined,     // call-clobbered: not recoverable
        SameValue,     // this frame left it alone
        AtCfa,         // saved in memory at CFA + offset
        ValueCfa,      // the value is CFA + offset (the stack pointer)
        InRegister,    // held in another register (`reg`) of this frame
        Expression,    // a DWARF expression this reader does not evaluate
    };
    Kind kind = Kind::Undefined;
    int32_t offset = 0;
    unsigned reg = 0;
};

struct CallFrame {
    uint32_t start = 0, end = 0;   // PCs the rules cover
    unsigned cfa_reg = 13;         // CFA = r[cfa_reg] + cfa_offset
    int32_t cfa_offset = 0;
    unsigned return_reg = 14;      // column of the return address: the caller resumes at its recovered value
    std::array<RegisterRule, 16> core{};   // r0..r15
    std::array<RegisterRule, 16> d{};      // d0..d15 (FPU)
};

class ElfImage {
public:
    // Files larger than this are refused: the chip has 1 MiB of flash, and an image with full debug
    // information stays far below it.
    static constexpr uint64_t kMaxFileSize = 64ull << 20;

    // Segments must lie in `mem`'s flash or SRAM (run-time addresses also in CCM RAM). Throws ElfError with a
    // one-line reason naming the file.
    static ElfImage load(const std::string& path, const MemoryMap& mem);
    // The same from the file's bytes; `name` stands for the file in messages.
    static ElfImage parse(std::vector<char> bytes, const std::string& name, const MemoryMap& mem);
    // A raw flash image (a .bin): one segment at `addr` inside `flash`, no symbols, no debug information.
    static ElfImage raw(uint32_t addr, std::vector<uint8_t> bytes, const std::string& name, const AddressRange& flash);
    const std::vector<ElfSegment>& segments() const { return segments_; }
    uint32_t entry() const { return entry_; }
    const ElfSymbol* symbol(const std::string& name) const;
    // Function containing `addr` (name, start), empty name if none.
    std::pair<std::string, uint32_t> function_at(uint32_t addr) const;
    std::optional<FunctionBounds> function_bounds(uint32_t addr) const;
    const std::map<std::string, ElfSymbol>& symbols() const { return symbols_; }
    const std::vector<ElfSection>& sections() const { return sections_; }

    // Source line of the instruction at `addr` from the DWARF line table; none without debug information
    // or outside the code it describes.
    std::optional<SourceLine> line_at(uint32_t addr) const;
    bool has_lines() const { return !lines_.empty(); }
    // Every range of the line table, by address: f(start, end, file, line) for the code in [start, end).
    template <class F>
    void for_each_line(F&& f) const
    {
        for (const LineRange& l : lines_) f(l.start, l.end, files_[l.file], l.line);
    }
    // Call-frame rules at `pc`; none where the image has no call-frame information for it.
    std::optional<CallFrame> frame_at(uint32_t pc) const;

    struct Debug;   // the file and libdw's handles, shared by copies of the image (read-only)

private:
    struct LineRange {
        uint32_t start, end;   // [start, end)
        uint32_t file;         // index into files_
        unsigned line;
    };

    std::vector<ElfSegment> segments_;
    std::vector<ElfSection> sections_;
    std::map<std::string, ElfSymbol> symbols_;
    std::map<uint32_t, std::pair<std::string, uint32_t>> functions_;   // start -> (name, size)
    std::vector<std::string> files_;
    std::vector<LineRange> lines_;   // sorted by start, not overlapping
    std::shared_ptr<const Debug> debug_;
    uint32_t entry_ = 0;
};

}  // namespace ksim
