/*
 * Turns a 32-bit ARM executable, or a plain block of bytes, into an in-memory image that can be
 * queried by address. The path runs from reading the file, through checks on the headers and
 * tables, to copied segments, symbol maps and a sorted line table; a failed check throws a
 * one-line ElfError and leaves no partial image. Symbol and line lookups then search those ready
 * tables. Call frames are worked out at query time from libdw, so the image keeps the file bytes
 * and library handles behind a shared pointer.
 */
#include "image/elf.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "util/text.h"

namespace ksim {

// The file stays in memory for libelf and libdw; the handles are released with it.
struct ElfImage::Debug {
    std::vector<char> file;
    Elf* elf = nullptr;
    Dwarf* dwarf = nullptr;
    Dwarf_CFI* cfi = nullptr;   // owned by `dwarf`

    Debug() = default;
    // A copy would hold the same handles, and both destructors would end them.
    Debug(const Debug&) = delete;
    Debug& operator=(const Debug&) = delete;
    // The order matters: the Dwarf handle is opened on top of the Elf handle and does not end it,
    // so it goes first. Both read from `file`, which as a member is destroyed after this body has
    // run.
    ~Debug()
    {
        if (dwarf) dwarf_end(dwarf);
        if (elf) elf_end(elf);
    }
};

namespace {

// Builds the one-line refusals: "'PATH': what".
class Refusal {
public:
    explicit Refusal(const std::string& path) : name_(quote(path, 200)) {}
    ElfError operator()(const std::string& what) const { return ElfError(name_ + ": " + what); }
    // An argument of -1 asks for the text of the latest library error, so the refusal has to be
    // built before another libelf call is made. The same holds for libdw below.
    ElfError libelf(const std::string& what) const { return (*this)(what + " (" + elf_errmsg(-1) + ")"); }
    ElfError libdw(const std::string& what) const { return (*this)(what + " (" + dwarf_errmsg(-1) + ")"); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

std::string hex(uint64_t v)
{
    return v <= 0xFFFF'FFFFu ? hex32(static_cast<uint32_t>(v)) : "0x" + std::to_string(v) + " (beyond 32 bits)";
}

std::string range_text(uint64_t addr, uint64_t size)
{
    // The end shown is the last byte, not the one after: 0x100 bytes at 0x08000000 end at
    // 0x080000FF. A size of 0 has no last byte, so the start stands alone.
    return size ? hex(addr) + "-" + hex(addr + size - 1) : hex(addr);
}

bool inside(const AddressRange& r, uint64_t addr, uint64_t size)
{
    // The sums are 64-bit, so a range that reaches the top of the 32-bit space does not wrap to a
    // small number. With base 0x20000000 and size 0x20000, 0x10 bytes at 0x2001FFF0 fit exactly
    // and 0x11 do not.
    return addr >= r.base && addr + size <= uint64_t{r.base} + r.size;
}

std::vector<char> read_file(const std::string& path, const Refusal& refuse)
{
    // Non-blocking: opening a FIFO must not wait for a writer before the type check below refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        throw ElfError("cannot open ELF file " + refuse.name() + ": " +
                       std::error_code(errno, std::generic_category()).message());
    // Closes the descriptor on each way out from here on, the throws included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file judged here is the one read below
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0)
        throw refuse("cannot stat: " + std::error_code(errno, std::generic_category()).message());
    if (S_ISDIR(st.st_mode)) throw refuse("is a directory, not an ELF file");
    if (!S_ISREG(st.st_mode)) throw refuse("is not a regular file");
    const auto size = static_cast<uint64_t>(st.st_size);
    // Checked before the buffer is allocated, so a huge file costs no memory.
    if (size > ElfImage::kMaxFileSize)
        throw refuse("is " + std::to_string(size) + " bytes, more than an image for this chip can be (at most " +
                     std::to_string(ElfImage::kMaxFileSize) + ")");
    std::vector<char> buf(size);
    size_t got = 0;
    // One read may deliver less than asked, so the loop goes on until the size seen by fstat is
    // reached. Bytes appended meanwhile are ignored; an early end of file is refused rather than
    // leaving zeros in the tail. An empty file skips the loop, and parse then refuses it as not
    // ELF.
    while (got < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw refuse("read error: " + std::error_code(errno, std::generic_category()).message());
        if (n == 0) throw refuse("the file shrank while it was read");
        got += static_cast<size_t>(n);
    }
    return buf;
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// "./Core/Src/main.cpp" -> "Core/Src/main.cpp": the build maps the source root to ".".
std::string source_path(const char* p)
{
    // Repeated prefixes go too, so "././a.c" becomes "a.c"; other paths stay as they are. The
    // result is also the key by which parse recognises a file it has already listed.
    std::string_view s = p;
    while (s.starts_with("./")) s.remove_prefix(2);
    return std::string(s);
}

// Translates libdw's description of where the caller's value of a register is found into a
// RegisterRule. What does not match one of the simple shapes below becomes Expression, as does a
// register libdw fails to describe.
RegisterRule rule_of(Dwarf_Frame* frame, int regno)
{
    // Scratch space in which libdw may build the operations; `ops` can point into it, so whatever
    // is needed is copied into `r` before returning.
    Dwarf_Op mem[3];
    Dwarf_Op* ops = nullptr;
    size_t n = 0;
    RegisterRule r;
    if (dwarf_frame_register(frame, regno, mem, &ops, &n) != 0) {
        r.kind = RegisterRule::Kind::Expression;
        return r;
    }
    using K = RegisterRule::Kind;
    if (n == 0) {
        // With no operations, libdw tells the two cases apart by the pointer alone: null means the
        // register keeps its value, non-null means the value is lost.
        r.kind = ops ? K::Undefined : K::SameValue;
    } else if (n == 1 && ops[0].atom == DW_OP_regx && ops[0].number < 16) {
        r.kind = K::InRegister;
        r.reg = static_cast<unsigned>(ops[0].number);
    } else if (ops[0].atom == DW_OP_call_frame_cfa && n <= 3) {
        // The accepted shape is the CFA, then an optional added offset, then an optional
        // stack_value, which makes the sum itself the value instead of the address where it is
        // stored.
        size_t i = 1;
        // A negative offset arrives as a large unsigned 64-bit number, and the narrowing cast
        // restores it: 0xFFFFFFFFFFFFFFF8 becomes -8.
        if (i < n && ops[i].atom == DW_OP_plus_uconst) r.offset = static_cast<int32_t>(ops[i++].number);
        const bool value = i < n && ops[i].atom == DW_OP_stack_value;
        if (value) ++i;
        // If operations are left over, the shape was not fully understood, and the rule must not
        // pass for a plain CFA one.
        r.kind = i == n ? (value ? K::ValueCfa : K::AtCfa) : K::Expression;
    } else {
        r.kind = K::Expression;
    }
    return r;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path, const MemoryMap& mem)
{
    return parse(read_file(path, Refusal(path)), path, mem);
}

// Builds an image of a single segment with no symbols, line table or debug handles, so the lookups
// by address find nothing in it.
ElfImage ElfImage::raw(uint32_t addr, std::vector<uint8_t> bytes, const std::string& name, const AddressRange& flash)
{
    const Refusal refuse(name);
    if (bytes.empty()) throw refuse("is empty");
    if (!inside(flash, addr, bytes.size()))
        throw refuse("raw image of " + std::to_string(bytes.size()) + " bytes at " + hex(addr) +
                     " does not fit in flash (" + range_text(flash.base, flash.size) + ")");
    ElfImage img;
    // Taken before the move on the next line empties `bytes`. The fit in flash checked above
    // bounds the value.
    const auto size = static_cast<uint32_t>(bytes.size());
    img.segments_.push_back({addr, std::move(bytes), size});
    return img;
}

// Works from the outside in: identification bytes, ELF header, program headers, sections, symbols,
// then DWARF. Later steps index tables whose bounds the earlier ones have established, so the
// order has to stay.
ElfImage ElfImage::parse(std::vector<char> bytes, const std::string& path, const MemoryMap& mem)
{
    const Refusal refuse(path);
    // libelf requires this call before its other functions are used.
    if (elf_version(EV_CURRENT) == EV_NONE) throw refuse.libelf("libelf is too old");
    // Files read by load have been measured already, but bytes handed straight to parse have not.
    if (bytes.size() > kMaxFileSize) throw refuse("is more than an image for this chip can be");

    // Owned from the start, so a refusal anywhere below still releases the handles opened so far.
    auto dbg = std::make_shared<Debug>();
    dbg->file = std::move(bytes);
    const std::vector<char>& f = dbg->file;
    const uint64_t fsize = f.size();
    // The length test comes first because the magic and the class and data bytes after it are read
    // directly from the buffer.
    if (f.size() < EI_NIDENT || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0) throw refuse("is not an ELF file");
    if (f[EI_CLASS] != ELFCLASS32 || f[EI_DATA] != ELFDATA2LSB) throw refuse("is not a 32-bit little-endian ELF file");
    if (f.size() < sizeof(Elf32_Ehdr))
        throw refuse("truncated ELF file: " + std::to_string(f.size()) + " bytes, less than the ELF header");

    // libelf works on this buffer in place, so from here on the vector must not be resized or
    // moved from.
    dbg->elf = elf_memory(dbg->file.data(), dbg->file.size());
    if (!dbg->elf || elf_kind(dbg->elf) != ELF_K_ELF) throw refuse.libelf("is not a readable ELF file");
    Elf* elf = dbg->elf;
    const Elf32_Ehdr* raw_eh = elf32_getehdr(elf);
    if (!raw_eh) throw refuse.libelf("bad ELF header");
    Elf32_Ehdr ehdr;
    std::memcpy(&ehdr, raw_eh, sizeof ehdr);
    const Elf32_Ehdr* eh = &ehdr;
    if (eh->e_ident[EI_VERSION] != EV_CURRENT || eh->e_version != EV_CURRENT) throw refuse("unknown ELF version");
    if (eh->e_machine != EM_ARM) throw refuse("is not an ARM image (machine " + std::to_string(eh->e_machine) + ")");
    // Relocatable and shared objects are turned away: the code below takes the addresses in the
    // file as final.
    if (eh->e_type != ET_EXEC) throw refuse("is not an executable (ELF type " + std::to_string(eh->e_type) + ")");

    ElfImage img;
    img.entry_ = eh->e_entry;

    // Program headers: each loadable segment inside the file and inside the chip's memory.
    // The tables' places first from the header itself: libelf quietly drops a table that lies outside.
    auto check_table = [&](const char* what, uint64_t off, uint64_t count, uint64_t entsize, uint64_t want) {
        // A count of 0 means there is no such table, so its offset and entry size do not matter.
        if (count == 0) return;
        if (entsize != want)
            throw refuse(std::string(what) + " entries are " + std::to_string(entsize) + " bytes, not " +
                         std::to_string(want));
        // Computed in 64 bits: three 32-byte entries at offset 52 need a file of at least 148
        // bytes, and large values cannot wrap below the file size.
        if (off + count * entsize > fsize)
            throw refuse("truncated ELF file: the " + std::string(what) + " table at offset " + hex(off) +
                         " ends past its " +
                         std::to_string(fsize) + " bytes");
    };
    // A section count of 0 with a table offset set means the real count is stored in section
    // header 0, so at least that one must lie in the file before libelf reads it.
    check_table("section header", eh->e_shoff, eh->e_shnum ? eh->e_shnum : (eh->e_shoff ? 1 : 0), eh->e_shentsize,
                sizeof(Elf32_Shdr));
    check_table("program header", eh->e_phoff, eh->e_phnum, eh->e_phentsize, sizeof(Elf32_Phdr));
    size_t phnum = 0;
    if (elf_getphdrnum(elf, &phnum) != 0) throw refuse.libelf("bad program header count");
    if (phnum == 0) throw refuse("has no loadable segment");
    // Repeated because a count too large for the header field is kept elsewhere, and
    // elf_getphdrnum may return more entries than e_phnum says.
    check_table("program header", eh->e_phoff, phnum, eh->e_phentsize, sizeof(Elf32_Phdr));
    const Elf32_Phdr* ph = elf32_getphdr(elf);
    if (!ph) throw refuse.libelf("bad program header table");
    struct Loaded { uint64_t addr, size; size_t index; };
    std::vector<Loaded> loaded;
    std::vector<AddressRange> run_ranges;   // where the segments live at run time, for the line table
    for (size_t i = 0; i < phnum; ++i) {
        // libelf hands out the file's own bytes, which need not be aligned: copy.
        Elf32_Phdr p;
        std::memcpy(&p, reinterpret_cast<const char*>(ph) + i * sizeof p, sizeof p);
        if (p.p_type != PT_LOAD) continue;
        const std::string seg = "segment " + std::to_string(i);
        if (uint64_t{p.p_offset} + p.p_filesz > fsize)
            throw refuse("truncated ELF file: " + seg + " (" + std::to_string(p.p_filesz) + " bytes at offset " +
                         hex(p.p_offset) + ") ends past its " + std::to_string(fsize) + " bytes");
        // More memory than file bytes is normal, as with .bss; the reverse has no meaning.
        if (p.p_filesz > p.p_memsz)
            throw refuse(seg + " has more bytes in the file (" + std::to_string(p.p_filesz) + ") than in memory (" +
                         std::to_string(p.p_memsz) + ")");
        // The physical address is where the bytes are stored, the virtual one where they are used:
        // initialised data is typically stored in flash and runs in SRAM. CCM RAM is accepted as a
        // place to run but not to load into.
        if (p.p_filesz && !inside(mem.flash, p.p_paddr, p.p_filesz) && !inside(mem.sram, p.p_paddr, p.p_filesz))
            throw refuse(seg + " loads at " + range_text(p.p_paddr, p.p_filesz) + ", outside flash (" +
                         range_text(mem.flash.base, mem.flash.size) + ") and SRAM (" +
                         range_text(mem.sram.base, mem.sram.size) + ")");
        if (p.p_memsz && !inside(mem.flash, p.p_vaddr, p.p_memsz) && !inside(mem.sram, p.p_vaddr, p.p_memsz) &&
            !inside(mem.ccm, p.p_vaddr, p.p_memsz))
            throw refuse(seg + " runs at " + range_text(p.p_vaddr, p.p_memsz) + ", outside flash, SRAM and CCM RAM");
        if (p.p_memsz) run_ranges.push_back({p.p_vaddr, p.p_memsz});
        // A segment without file bytes still counts as a run range, but it adds nothing to load
        // and does not satisfy the check for a loadable segment after the loop.
        if (p.p_filesz == 0) continue;
        // Compares half-open ranges of load addresses, so segments that merely touch are fine:
        // 0x200 bytes at 0x08000000 and a next one at 0x08000200 do not overlap.
        for (const Loaded& l : loaded)
            if (p.p_paddr < l.addr + l.size && l.addr < uint64_t{p.p_paddr} + p.p_filesz)
                throw refuse(seg + " (" + range_text(p.p_paddr, p.p_filesz) + ") overlaps segment " +
                             std::to_string(l.index) + " (" + range_text(l.addr, l.size) + ")");
        loaded.push_back({p.p_paddr, p.p_filesz, i});
        const auto* b = reinterpret_cast<const uint8_t*>(f.data()) + p.p_offset;
        img.segments_.push_back({p.p_paddr, std::vector<uint8_t>(b, b + p.p_filesz), p.p_memsz});
    }
    if (img.segments_.empty()) throw refuse("has no loadable segment");

    // Section headers: the table and every section's bytes inside the file, names inside the name table.
    size_t shnum = 0, shstrndx = 0;
    if (elf_getshdrnum(elf, &shnum) != 0) throw refuse.libelf("bad section header count");
    std::vector<std::optional<Elf32_Shdr>> shdr(shnum);
    // A file without section headers is accepted: the loops below have nothing to visit, and the
    // image has segments but no symbols or lines.
    if (shnum > 0) {
        check_table("section header", eh->e_shoff, shnum, eh->e_shentsize, sizeof(Elf32_Shdr));
        if (elf_getshdrstrndx(elf, &shstrndx) != 0) throw refuse.libelf("bad section name table index");
        // Iteration begins after the reserved section 0, so shdr[0] stays empty and must not be
        // dereferenced.
        for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
            const size_t i = elf_ndxscn(scn);
            const Elf32_Shdr* raw = elf32_getshdr(scn);
            if (!raw || i >= shnum) throw refuse.libelf("bad section header " + std::to_string(i));
            Elf32_Shdr header;
            std::memcpy(&header, raw, sizeof header);
            const Elf32_Shdr* sh = &header;
            // NOBITS sections such as .bss take no space in the file, so their offset and size say
            // nothing about its length.
            if (sh->sh_type != SHT_NOBITS && sh->sh_type != SHT_NULL && uint64_t{sh->sh_offset} + sh->sh_size > fsize)
                throw refuse("truncated ELF file: section " + std::to_string(i) + " (" + std::to_string(sh->sh_size) +
                             " bytes at offset " + hex(sh->sh_offset) + ") ends past its " + std::to_string(fsize) +
                             " bytes");
            if ((sh->sh_flags & SHF_COMPRESSED) != 0) {
                const Elf32_Chdr* raw_ch = elf32_getchdr(scn);
                if (!raw_ch) throw refuse.libelf("bad compressed section " + std::to_string(i));
                Elf32_Chdr ch;
                std::memcpy(&ch, raw_ch, sizeof ch);
                // Limits the declared expanded size before libdw gets to unpack the section.
                if (ch.ch_size > kMaxFileSize)
                    throw refuse("compressed section " + std::to_string(i) + " would expand to " +
                                 std::to_string(ch.ch_size) + " bytes");
            }
            shdr[i] = header;
        }
        if (shstrndx == SHN_UNDEF || shstrndx >= shnum || !shdr[shstrndx] || shdr[shstrndx]->sh_type != SHT_STRTAB)
            throw refuse("has no section name table");
    }
    bool has_debug = false;
    for (size_t i = 1; i < shnum; ++i) {
        if (!shdr[i]) throw refuse("section " + std::to_string(i) + " is missing");
        const Elf32_Shdr* sh = &*shdr[i];
        const char* name = elf_strptr(elf, shstrndx, sh->sh_name);
        if (!name) throw refuse("section " + std::to_string(i) + "'s name lies outside the section name table");
        // These sections do not carry the SHF_COMPRESSED flag, so the limit on expanded size above
        // never saw them.
        if (starts_with(name, ".zdebug")) throw refuse("section " + quote(name) + " is compressed the old GNU way");
        has_debug = has_debug || starts_with(name, ".debug_");
        img.sections_.push_back(
            {name, sh->sh_addr, sh->sh_size, (sh->sh_flags & SHF_ALLOC) != 0, sh->sh_type == SHT_NOBITS});
    }

    // Symbols: objects, functions, and the linker's plain symbols (_ebss, _estack); not the ARM mapping symbols.
    for (size_t i = 1; i < shnum; ++i) {
        const Elf32_Shdr* sh = &*shdr[i];
        if (sh->sh_type != SHT_SYMTAB) continue;
        const std::string tab = "symbol table (section " + std::to_string(i) + ")";
        if (sh->sh_entsize != sizeof(Elf32_Sym) || sh->sh_size % sizeof(Elf32_Sym) != 0)
            throw refuse(tab + ": entries of " + std::to_string(sh->sh_entsize) + " bytes in " +
                         std::to_string(sh->sh_size) + ", not of " + std::to_string(sizeof(Elf32_Sym)));
        // The test for 0 also keeps the empty shdr[0] from being dereferenced; the other entries
        // were proved present by the loop before.
        if (sh->sh_link == 0 || sh->sh_link >= shnum || shdr[sh->sh_link]->sh_type != SHT_STRTAB)
            throw refuse(tab + ": its string table (section " + std::to_string(sh->sh_link) +
                         ") is not a string table");
        Elf_Data* data = elf_getdata(elf_getscn(elf, i), nullptr);
        if (!data || data->d_size != sh->sh_size || (sh->sh_size && !data->d_buf))
            throw refuse.libelf(tab + " unreadable");
        const size_t count = sh->sh_size / sizeof(Elf32_Sym);
        // Entry 0 of a symbol table is the reserved null symbol.
        for (size_t s = 1; s < count; ++s) {
            Elf32_Sym sym;
            std::memcpy(&sym, static_cast<const char*>(data->d_buf) + s * sizeof sym, sizeof sym);
            if (sym.st_shndx == SHN_UNDEF) continue;
            const char* p = elf_strptr(elf, sh->sh_link, sym.st_name);
            if (!p) throw refuse(tab + ": symbol " + std::to_string(s) + "'s name lies outside its string table");
            const std::string n = p;
            const unsigned type = ELF32_ST_TYPE(sym.st_info);
            if (n.empty() || n[0] == '$' || (type != STT_NOTYPE && type != STT_OBJECT && type != STT_FUNC)) continue;
            const bool fn = type == STT_FUNC;
            // Bit 0 of a Thumb function's symbol marks the instruction set and is not part of the
            // address: 0x08000411 is stored as 0x08000410, so that lookups by instruction address
            // match.
            const uint32_t value = fn ? sym.st_value & ~1u : sym.st_value;
            // When a name occurs twice, as static functions of two source files can, the later
            // entry wins. The same goes for two function names at one address in the map below.
            img.symbols_[n] = ElfSymbol{value, sym.st_size, fn};
            if (fn) img.functions_[value] = {n, sym.st_size};
        }
    }

    // DWARF: the line table now (so a bad one is refused here), call-frame rules on demand.
    if (has_debug) {
        dbg->dwarf = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
        if (!dbg->dwarf) throw refuse.libdw("unreadable debug information");
        Dwarf_CU* cu = nullptr;
        Dwarf_Half version = 0;
        uint8_t unit_type = 0;
        Dwarf_Die cudie, subdie;
        // Gives each distinct path one index into files_, however many units mention it.
        std::map<std::string, uint32_t> file_ids;
        std::vector<LineRange> ranges;
        int rc = 0;
        // Returns 0 for each unit, a positive value after the last one and a negative value on
        // error, which is checked after the loop.
        while ((rc = dwarf_get_units(dbg->dwarf, cu, &cu, &version, &unit_type, &cudie, &subdie)) == 0) {
            if (!dwarf_hasattr(&cudie, DW_AT_stmt_list)) continue;
            Dwarf_Lines* lines = nullptr;
            size_t n = 0;
            if (dwarf_getsrclines(&cudie, &lines, &n) != 0) throw refuse.libdw("bad line table");
            // The unit's code ranges: libdw sorts a unit's rows by address and puts a sequence's end before
            // a row at the same address, so the last row of a sequence seems to hold up to the next
            // sequence; the unit's ranges cut it back to the code.
            std::vector<std::pair<uint32_t, uint32_t>> unit_code;
            {
                Dwarf_Addr base = 0, lo = 0, hi = 0;
                ptrdiff_t off = 0;
                // The offset carries the iteration state; 0 ends it and a negative value is an
                // error, which ends it too. The cap bounds the memory a damaged range list can
                // take.
                while ((off = dwarf_ranges(&cudie, off, &base, &lo, &hi)) > 0 && unit_code.size() < 1'000'000)
                    if (lo < hi && lo <= 0xFFFF'FFFFu)
                        unit_code.emplace_back(static_cast<uint32_t>(lo),
                                               static_cast<uint32_t>(std::min<Dwarf_Addr>(hi, 0xFFFF'FFFFu)));
                std::sort(unit_code.begin(), unit_code.end());
            }
            auto add = [&](LineRange r) {
                // Without known code ranges the row is kept as it stands.
                if (!unit_code.empty()) {
                    // Pairing the start with the largest end makes the search pass ranges with the
                    // same start, so the one before `it` is the last that begins at or below the
                    // row. With unit ranges 0x100-0x140 and 0x200-0x220 (ends excluded), a row
                    // 0x130-0x200 is cut to 0x130-0x140 and one starting at 0x150 is dropped.
                    auto it = std::upper_bound(unit_code.begin(), unit_code.end(), std::make_pair(r.start, ~0u));
                    if (it == unit_code.begin() || r.start >= std::prev(it)->second) return;
                    r.end = std::min(r.end, std::prev(it)->second);
                }
                ranges.push_back(r);
            };
            bool open = false;
            // The row still waiting for its end: a row states only where it begins, and the next
            // row's address closes it.
            LineRange cur{};
            for (size_t i = 0; i < n; ++i) {
                Dwarf_Line* l = dwarf_onesrcline(lines, i);
                Dwarf_Addr addr = 0;
                int line = 0;
                bool end = false;
                const char* src = l ? dwarf_linesrc(l, nullptr, nullptr) : nullptr;
                if (!l || dwarf_lineaddr(l, &addr) != 0 || dwarf_lineno(l, &line) != 0 ||
                    dwarf_lineendsequence(l, &end) != 0 || !src)
                    throw refuse.libdw("bad line table row");
                // Of several rows at one address the last one counts, since the earlier ones would
                // cover no bytes.
                if (open && addr > cur.start) {
                    cur.end = static_cast<uint32_t>(std::min<Dwarf_Addr>(addr, 0xFFFF'FFFFu));
                    add(cur);
                }
                // An end-of-sequence row closes the range before it but opens none, so the gap up
                // to the next sequence belongs to no line.
                open = !end && addr <= 0xFFFF'FFFFu;
                if (!open) continue;
                const auto [it, added] = file_ids.emplace(source_path(src), static_cast<uint32_t>(img.files_.size()));
                if (added) img.files_.push_back(it->first);
                cur = {static_cast<uint32_t>(addr), 0, it->second, static_cast<unsigned>(std::max(line, 0))};
            }
        }
        if (rc < 0) throw refuse.libdw("bad debug information unit");
        // Only code the image holds: sequences of functions the linker discarded sit at address 0.
        std::erase_if(ranges, [&](const LineRange& r) {
            return std::none_of(run_ranges.begin(), run_ranges.end(),
                                [&](const AddressRange& a) { return inside(a, r.start, r.end - r.start); });
        });
        // Stable, so that among ranges with the same start the one from the earlier unit stays
        // first and is the one kept below.
        std::stable_sort(ranges.begin(), ranges.end(),
                         [](const LineRange& a, const LineRange& b) { return a.start < b.start; });
        for (const LineRange& r : ranges) {
            if (!img.lines_.empty()) {
                LineRange& last = img.lines_.back();
                if (r.start < last.end) continue;   // overlapping sequences: the first one holds
                // Adjoining ranges of the same line are joined: 0x100-0x104 and 0x104-0x108 become
                // 0x100-0x108. The finished table is sorted and free of overlaps, which line_at
                // depends on.
                if (r.start == last.end && r.file == last.file && r.line == last.line) {
                    last.end = r.end;
                    continue;
                }
            }
            img.lines_.push_back(r);
        }
        dbg->cfi = dwarf_getcfi(dbg->dwarf);   // null without .debug_frame
    }
    // Frame lookups need the handles for as long as the image lives; copies of the image share
    // them.
    img.debug_ = std::move(dbg);
    return img;
}

// The pointer leads into the image's own map and must not outlive the image.
const ElfSymbol* ElfImage::symbol(const std::string& name) const
{
    auto it = symbols_.find(name);
    return it == symbols_.end() ? nullptr : &it->second;
}

std::optional<FunctionBounds> ElfImage::function_bounds(uint32_t addr) const
{
    // Finds the first function that starts above `addr`; the one before it is the only candidate.
    auto it = functions_.upper_bound(addr);
    if (it == functions_.begin()) return std::nullopt;
    --it;
    // Symbols from assembly code may have size 0; they are given 2 bytes, the length of the
    // shortest Thumb instruction, so that their first instruction is still found.
    const uint32_t size = std::max<uint32_t>(it->second.second, 2);
    // The start is not above `addr`, so the difference cannot wrap. A function of 0x20 bytes at
    // 0x08000400 holds 0x0800041F but not 0x08000420.
    if (addr - it->first >= size) return std::nullopt;
    return FunctionBounds{it->second.first, it->first, it->first + size};
}

std::pair<std::string, uint32_t> ElfImage::function_at(uint32_t addr) const
{
    auto b = function_bounds(addr);
    // Outside known functions the result is an empty name and address 0.
    if (!b) return {};
    return {std::move(b->name), b->start};
}

std::optional<SourceLine> ElfImage::line_at(uint32_t addr) const
{
    auto it = std::upper_bound(lines_.begin(), lines_.end(), addr,
                               [](uint32_t a, const LineRange& r) { return a < r.start; });
    if (it == lines_.begin()) return std::nullopt;
    --it;
    // The range found begins at or below `addr` but may end before it, as in a gap between
    // sequences.
    if (addr >= it->end) return std::nullopt;
    return SourceLine{files_[it->file], it->line};
}

// Describes how to unwind one frame at `pc`: the CFA as register plus offset, the return address
// register, and a rule for each core and VFP register. The result is empty without call-frame
// data, or where it does not fit this form.
std::optional<CallFrame> ElfImage::frame_at(uint32_t pc) const
{
    if (!debug_ || !debug_->cfi) return std::nullopt;
    Dwarf_Frame* frame = nullptr;
    if (dwarf_cfi_addrframe(debug_->cfi, pc, &frame) != 0 || !frame) return std::nullopt;
    // libdw allocates the frame with malloc and leaves it to the caller, so it is freed on each
    // return below.
    const std::unique_ptr<Dwarf_Frame, void (*)(void*)> owner(frame, std::free);
    CallFrame cf;
    Dwarf_Addr start = 0, end = 0;
    bool signal = false;
    // The result is the DWARF number of the return address column, negative on error; 14 is LR.
    const int ra = dwarf_frame_info(frame, &start, &end, &signal);
    if (ra < 0 || ra > 15) return std::nullopt;
    cf.return_reg = static_cast<unsigned>(ra);
    cf.start = static_cast<uint32_t>(start);
    cf.end = static_cast<uint32_t>(std::min<Dwarf_Addr>(end, 0xFFFF'FFFFu));
    Dwarf_Op* ops = nullptr;
    size_t nops = 0;
    // libdw gives a register-based CFA as a single bregx operation, with the register in `number`
    // and the offset in `number2`: sp + 16 arrives as 13 and 16.
    if (dwarf_frame_cfa(frame, &ops, &nops) != 0 || nops != 1 || ops[0].atom != DW_OP_bregx || ops[0].number > 15)
        return std::nullopt;   // the CFA is not register + offset
    cf.cfa_reg = static_cast<unsigned>(ops[0].number);
    cf.cfa_offset = static_cast<int32_t>(ops[0].number2);
    for (int r = 0; r < 16; ++r) {
        // DWARF numbers r0 to r15 as 0 to 15 on ARM, so the loop index serves as the register
        // number.
        cf.core[static_cast<size_t>(r)] = rule_of(frame, r);
        cf.d[static_cast<size_t>(r)] = rule_of(frame, 256 + r);   // DWARF numbers d0..d31 from 256
    }
    return cf;
}

}  // namespace ksim
