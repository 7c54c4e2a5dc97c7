// The ELF loader on the real image and on broken copies of it: what it reads agrees with the cross
// binutils, and every malformed or unsuitable file is refused with one line naming the file and the fault.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "chip/stm32f407_map.h"
#include "board/board.h"
#include "image/unwind.h"
#include "firmware_fixture.h"
#include "test_support.h"

using namespace ksim;

namespace {

// Goes through slurp's string and copies it into a vector, so the caller gets its own bytes, which
// can be changed and resized.
std::vector<char> bytes_of(const std::string& path)
{
    const std::string text = ktest::slurp(path);
    return {text.begin(), text.end()};
}

// Borrows the vector's storage without copying. The vector must outlive the view and must not be
// resized while it is in use; an emptied vector gives an empty view.
std::string_view view(const std::vector<char>& bytes) { return {bytes.data(), bytes.size()}; }

// A copy of the real image to break: headers addressed by the ELF layout (all fields little-endian).
struct ImageBytes {
    // Runs for every ImageBytes constructed, so each one starts from an undamaged image and no
    // change carries over from an earlier case.
    std::vector<char> b = bytes_of(KESTREL_ELF);

    // Copies the value out because off need not be aligned for T. There is no bounds check, so off
    // + sizeof(T) must lie within b, and the bytes are taken in host order, which matches the file
    // only on a little-endian host.
    template <typename T>
    T get(size_t off) const
    {
        T v;
        std::memcpy(&v, b.data() + off, sizeof v);
        return v;
    }
    // Callers name T explicitly because it sets how many bytes are written. Setting e_phnum to 0
    // with uint16_t touches two bytes; a deduced int would write four and also overwrite the field
    // that follows.
    template <typename T>
    void put(size_t off, T v)
    {
        std::memcpy(b.data() + off, &v, sizeof v);
    }
    // Reads the header in place, so it shows the result of earlier put calls. The reference dies
    // when b reallocates, so take what is needed from it before growing the vector.
    const Elf32_Ehdr& eh() const { return *reinterpret_cast<const Elf32_Ehdr*>(b.data()); }
    // File offset of section header i, not its contents. Callers add a field's offset to it. The
    // stride is the size of the struct, not the file's own e_shentsize.
    size_t shdr(size_t i) const { return eh().e_shoff + i * sizeof(Elf32_Shdr); }
    size_t phdr(size_t i) const { return eh().e_phoff + i * sizeof(Elf32_Phdr); }
    // Finds the first section of the type. 0 stands for not found, which works because ELF
    // reserves section 0 as the null entry.
    size_t section_of_type(uint32_t type) const
    {
        for (size_t i = 0; i < eh().e_shnum; ++i)
            if (get<uint32_t>(shdr(i) + offsetof(Elf32_Shdr, sh_type)) == type) return i;
        return 0;
    }
    size_t symtab() const { return section_of_type(SHT_SYMTAB); }
    // Follows the symbol table's sh_link instead of searching by type, because an ELF file usually
    // has several string tables, such as the one for section names, and the first need not be the
    // one that holds symbol names.
    size_t strtab() const { return get<uint32_t>(shdr(symtab()) + offsetof(Elf32_Shdr, sh_link)); }
};

TEST(ElfLoader, ReadsTheRealImage)
{
    const ElfImage img = ElfImage::load(KESTREL_ELF, stm32f407::kMemory);
    ASSERT_EQ(img.segments().size(), 2u) << "code and the initial values of .data";
    EXPECT_EQ(img.segments()[0].paddr, 0x0800'0000u);
    // The entry address carries the Thumb bit, bit 0, so it is set on the symbol's value before
    // the two are compared.
    EXPECT_EQ(img.entry(), img.symbol("Reset_Handler")->value | 1u);
    const ElfSymbol* main_fn = img.symbol("main");
    ASSERT_NE(main_fn, nullptr);
    EXPECT_TRUE(main_fn->function);
    // Six bytes into main, so the lookup has to match on the function's range and not only on its
    // first address.
    const auto b = img.function_bounds(main_fn->value + 6);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->name, "main");
    EXPECT_EQ(b->start, main_fn->value);
    // The end is exclusive: the first address after the function.
    EXPECT_EQ(b->end, main_fn->value + main_fn->size);
    EXPECT_FALSE(img.function_bounds(0x2000'0000));
    EXPECT_EQ(img.function_at(main_fn->value + 6).first, "main");
    EXPECT_TRUE(img.symbol("_estack"));
    EXPECT_TRUE(img.has_lines());
    EXPECT_FALSE(img.line_at(0x2000'0000)) << "no code in RAM";
    EXPECT_FALSE(img.line_at(0x0000'0010)) << "sequences of discarded functions sit at 0";
}

// Every instruction address of the code: the same file and line as arm-none-eabi-addr2line gives.
TEST(ElfLoader, SourceLinesAgreeWithAddr2line)
{
    const ElfImage img = ElfImage::load(KESTREL_ELF, stm32f407::kMemory);
    // Both stay 0 if no section is called .text, and the assertion below then stops the test
    // before an empty comparison could pass.
    uint32_t lo = 0, hi = 0;
    for (const auto& s : img.sections())
        if (s.name == ".text") lo = s.addr, hi = s.addr + s.size;
    ASSERT_LT(lo, hi);
    std::ostringstream cmd;
    cmd << "arm-none-eabi-addr2line -e " << KESTREL_ELF;
    // Thumb instructions are two or four bytes long, so a step of 2 reaches each one and also asks
    // about the second half of the long ones. One process gets all addresses and answers in the
    // same order, which the loop below relies on.
    for (uint32_t a = lo; a < hi; a += 2) cmd << " 0x" << std::hex << a;
    std::istringstream out(ktest::run_command(cmd.str()).out);
    std::string want;
    unsigned compared = 0, with_line = 0;
    // Address and answer advance together. If the tool prints too few lines the loop ends early
    // and compared falls short of the count expected below.
    for (uint32_t a = lo; a < hi && std::getline(out, want); a += 2, ++compared) {
        // The suffix tells apart blocks that share one source line. line_at gives only file and
        // line, so it is cut off before comparing.
        if (const auto d = want.find(" (discriminator"); d != std::string::npos) want.erase(d);
        // addr2line joins the build directory ("build") that the build records as the compilation directory.
        if (want.starts_with("build/./")) want.erase(0, 8);
        const auto got = img.line_at(a);
        // "??:0" no unit, "FILE:?" a unit without a line here (padding between functions)
        if (want.starts_with("??:") || want.ends_with(":?")) want = "none";
        const std::string have = got ? got->file + ":" + std::to_string(got->line) : "none";
        if (got) ++with_line;
        EXPECT_EQ(have, want) << "at 0x" << std::hex << a;
        // One mismatch is enough: the rest would probably repeat it for thousands of addresses.
        // Leaving here skips ++compared, so the count check below fails as well.
        if (have != want) break;
    }
    EXPECT_EQ(compared, (hi - lo) / 2) << "addr2line answered every address";
    // Guards against agreement on nothing, since "none" equals "none". With 1000 addresses
    // compared, more than 900 must have a line.
    EXPECT_GT(with_line, compared * 9 / 10);
    const auto reset = img.line_at(img.symbol("Reset_Handler")->value);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->file, "Core/Startup/startup_stm32f407vgtx.cpp");
}

// Takes a snapshot of the stopped core for the unwinder. Both banked stack pointers are included
// besides r13, because an exception frame may lie on a different stack from the one in use. The
// cast relies on the first sixteen CoreReg values following r0 to r15.
CoreRegisters core_registers(const Cpu& cpu)
{
    CoreRegisters regs;
    for (unsigned i = 0; i < 16; ++i) regs.r[i] = cpu.reg(static_cast<CoreReg>(i));
    regs.msp = cpu.reg(CoreReg::MSP);
    regs.psp = cpu.reg(CoreReg::PSP);
    return regs;
}

// Unwinds from where the core stands now and names each frame's function, innermost first. Pass
// frames to get the stack frames too; they have the same indices as the names.
std::vector<std::string> backtrace_names(const ktest::FirmwareBoard& fw, std::vector<StackFrame>* frames = nullptr)
{
    // A failed read becomes an empty result, so the unwinder can tell unreadable memory from a
    // word that happens to be 0.
    const ReadWord read = [&](uint32_t a) -> std::optional<uint32_t> {
        uint32_t v = 0;
        if (!fw.board.cpu().read(a, &v, 4)) return std::nullopt;
        return v;
    };
    const auto bt = backtrace(fw.image, core_registers(fw.board.cpu()), read);
    std::vector<std::string> names;
    names.reserve(bt.size());
    // Looks up lookup_pc because a return address points after the call. If the call is a
    // function's last instruction, that address already belongs to the next function and would
    // give the wrong name.
    for (const auto& f : bt) names.push_back(fw.image.function_at(f.lookup_pc()).first);
    if (frames) *frames = bt;
    return names;
}

// Unwinding with the image's call-frame rules from the first instruction of LCD_nib, called during the
// display's bring-up: each return address lies in the caller, up to the start-up code that calls main.
TEST(ElfLoader, CallFramesUnwindToTheStartupCode)
{
    ktest::FirmwareBoard fw;
    ASSERT_TRUE(fw.run_to("LCD_nib"));
    std::vector<StackFrame> frames;
    const auto chain = backtrace_names(fw, &frames);
    EXPECT_EQ(chain, (std::vector<std::string>{"LCD_nib", "LCD_init", "main", "Startup_Run"}));
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames[0].exact);
    // Starts at 1 because frame 0 is the stopped instruction itself, while the outer frames are
    // known only from return addresses.
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_FALSE(frames[i].exact) << "a return address";
        EXPECT_FALSE(frames[i].interrupted);
        // The stack grows downwards, so a caller's sp is never below that of the function it
        // called. It may be equal when the callee has pushed nothing, as with LCD_nib at its first
        // instruction.
        EXPECT_GE(frames[i].sp, frames[i - 1].sp) << "outwards";
        // The call instruction just before the return address.
        const auto line = fw.image.line_at(frames[i].lookup_pc());
        ASSERT_TRUE(line) << i;
    }
    // Frame 2 is main, by the chain checked above.
    EXPECT_EQ(fw.image.line_at(frames[2].lookup_pc())->file, "Core/Src/main.cpp");

    // At a function's first instruction nothing is pushed yet: CFA = sp, the return address in lr.
    const auto entry = fw.image.frame_at(fw.image.symbol("LCD_nib")->value);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->cfa_reg, 13u);
    EXPECT_EQ(entry->cfa_offset, 0);
    EXPECT_EQ(entry->return_reg, 14u);
    EXPECT_EQ(entry->core[13].kind, RegisterRule::Kind::ValueCfa) << "the caller's sp is the CFA";
    EXPECT_EQ(entry->core[14].kind, RegisterRule::Kind::SameValue) << "lr untouched yet";
    EXPECT_FALSE(fw.image.frame_at(0x2000'0000)) << "no rules for RAM";
}

// From inside the sample handler: through the exception frame the core stacked into the interrupted
// foreground code, and on to the start-up code.
TEST(ElfLoader, BacktraceCrossesTheExceptionFrame)
{
    ktest::FirmwareBoard fw(ktest::with_codes({3000, 3000, 1000, 1000}));
    // A whole window goes by first, so start-up is over and the handler interrupts the foreground
    // code rather than the initialisation.
    ASSERT_TRUE(fw.run_windows(1));
    ASSERT_TRUE(fw.run_to("ADC_IRQHandler"));
    std::vector<StackFrame> frames;
    const auto chain = backtrace_names(fw, &frames);
    ASSERT_GE(chain.size(), 3u) << testing::PrintToString(chain);
    EXPECT_EQ(chain[0], "ADC_IRQHandler");
    EXPECT_TRUE(frames[1].interrupted) << "the handler was entered by the exception";
    EXPECT_TRUE(frames[1].exact) << "the stacked pc is the interrupted instruction";
    // main uses the FPU: the core stacked the extended frame (S0-S15, FPSCR), on the main stack, aligned.
    EXPECT_EQ(core_registers(fw.board.cpu()).r[14], 0xFFFF'FFE9u) << "EXC_RETURN: thread mode, MSP, FP context";
    // 0x68 is 104 bytes, or 26 words: 8 core registers, S0-S15, FPSCR and one reserved word. Had
    // the stack needed realigning, the difference would be 4 bytes more. The handler has pushed
    // nothing yet, so its sp is the bottom of this frame.
    EXPECT_EQ(frames[1].sp, frames[0].sp + 0x68) << "the extended frame above the handler's stack";
    // Counted from the end because the interrupt may land in main or in something main calls, so
    // the number of frames in between is not fixed.
    EXPECT_EQ(chain[chain.size() - 2], "main");
    EXPECT_EQ(chain.back(), "Startup_Run") << testing::PrintToString(chain);
    for (size_t i = 2; i < frames.size(); ++i) EXPECT_FALSE(frames[i].interrupted);
}

// Broken copies of the real image: one line naming the file and what is wrong, never a crash or stale data.
TEST(ElfLoader, MalformedImagesAreRefused)
{
    // One kind of damage and a part of the message it must produce. Checking the text shows that
    // the file was refused for this fault and not for some other one.
    struct Case {
        const char* name;
        std::function<void(ImageBytes&)> damage;
        const char* says;
    };
    // Bare numbers are field offsets. In a section header 4 is sh_type, 16 sh_offset, 20 sh_size
    // and 36 sh_entsize; in a program header 4 is p_offset, 8 p_vaddr, 12 p_paddr and 20 p_memsz.
    // Each case changes as little as it can, so that earlier checks still pass. For example,
    // segment 0 takes 0xEEC bytes, so placed at 0x080FFF00 it starts inside flash but ends at
    // 0x08100DEB, past the last byte at 0x080FFFFF.
    const Case cases[] = {
        {"strtab far outside", [](ImageBytes& i) { i.put<uint32_t>(i.shdr(i.strtab()) + 16, 0x7FFF'FFF0u); },
         "truncated ELF file: section"},
        {"strtab slightly past the end",
         [](ImageBytes& i) {
             // Chooses the offset so that the table ends exactly 8 bytes past the file. With a
             // file of 10000 bytes and a table of 300 it becomes 9708, and 9708 + 300 = 10008. The
             // start is still inside, so checking the offset alone would miss it.
             i.put<uint32_t>(i.shdr(i.strtab()) + 16, static_cast<uint32_t>(i.b.size()) -
                                                          i.get<uint32_t>(i.shdr(i.strtab()) + 20) + 8);
         },
         "truncated ELF file: section"},
        {"symbol name outside its table",
         [](ImageBytes& i) {
             // Symbol 5 begins 80 bytes into the table, at 16 bytes an entry. Its first field is
             // st_name, which the next line overwrites.
             const size_t sym1 = i.get<uint32_t>(i.shdr(i.symtab()) + 16) + sizeof(Elf32_Sym) * 5;
             // 100 bytes beyond the string table's size: the table itself stays valid and only
             // this one name is out of range.
             i.put<uint32_t>(sym1, i.get<uint32_t>(i.shdr(i.strtab()) + 20) + 100);
         },
         "name lies outside its string table"},
        {"string table not a string table",
         [](ImageBytes& i) { i.put<uint32_t>(i.shdr(i.strtab()) + 4, SHT_PROGBITS); }, "is not a string table"},
        {"symbol entries of odd size", [](ImageBytes& i) { i.put<uint32_t>(i.shdr(i.symtab()) + 36, 12); },
         "entries of 12 bytes"},
        {"section name outside the name table",
         [](ImageBytes& i) { i.put<uint32_t>(i.shdr(2), 0x100000u); }, "outside the section name table"},
        {"no section name table", [](ImageBytes& i) { i.put<uint16_t>(offsetof(Elf32_Ehdr, e_shstrndx), 0); },
         "has no section name table"},
        {"section headers past the end",
         [](ImageBytes& i) { i.put<uint32_t>(offsetof(Elf32_Ehdr, e_shoff), static_cast<uint32_t>(i.b.size()) - 8); },
         "truncated ELF file: the section header table"},
        {"program headers past the end",
         [](ImageBytes& i) { i.put<uint32_t>(offsetof(Elf32_Ehdr, e_phoff), 0xFFFF'FFF0u); },
         "truncated ELF file: the program header table at offset 0xFFFFFFF0"},
        {"segment bytes past the end", [](ImageBytes& i) { i.put<uint32_t>(i.phdr(0) + 4, 0x7FFF'0000u); },
         "truncated ELF file: segment 0"},
        {"segment outside flash and SRAM", [](ImageBytes& i) { i.put<uint32_t>(i.phdr(0) + 12, 0x3000'0000u); },
         "segment 0 loads at 0x30000000-0x30000EEB, outside flash (0x08000000-0x080FFFFF)"},
        {"segment running over the end of flash", [](ImageBytes& i) { i.put<uint32_t>(i.phdr(0) + 12, 0x080F'FF00u); },
         "outside flash"},
        {"segment running at a peripheral", [](ImageBytes& i) { i.put<uint32_t>(i.phdr(2) + 8, 0x4000'0000u); },
         "segment 2 runs at 0x40000000"},
        {"more bytes in the file than in memory", [](ImageBytes& i) { i.put<uint32_t>(i.phdr(1) + 20, 4); },
         "more bytes in the file"},
        {"overlapping segments",
         [](ImageBytes& i) { i.put<uint32_t>(i.phdr(1) + 12, i.get<uint32_t>(i.phdr(0) + 12) + 0x10); },
         "overlaps segment 0"},
        {"odd program header size", [](ImageBytes& i) { i.put<uint16_t>(offsetof(Elf32_Ehdr, e_phentsize), 40); },
         "program header entries are 40 bytes, not 32"},
        {"no loadable segment", [](ImageBytes& i) { i.put<uint16_t>(offsetof(Elf32_Ehdr, e_phnum), 0); },
         "has no loadable segment"},
        {"x86 image", [](ImageBytes& i) { i.put<uint16_t>(offsetof(Elf32_Ehdr, e_machine), EM_386); },
         "is not an ARM image"},
        {"object file", [](ImageBytes& i) { i.put<uint16_t>(offsetof(Elf32_Ehdr, e_type), ET_REL); },
         "is not an executable"},
        {"64-bit", [](ImageBytes& i) { i.b[EI_CLASS] = ELFCLASS64; }, "is not a 32-bit little-endian ELF file"},
        {"big-endian", [](ImageBytes& i) { i.b[EI_DATA] = ELFDATA2MSB; }, "is not a 32-bit little-endian ELF file"},
        {"not ELF", [](ImageBytes& i) { i.b[1] = 'X'; }, "is not an ELF file"},
        {"cut inside the ELF header", [](ImageBytes& i) { i.b.resize(40); }, "truncated ELF file"},
        {"cut after the code", [](ImageBytes& i) { i.b.resize(0x1800); }, "truncated ELF file"},
        {"empty", [](ImageBytes& i) { i.b.clear(); }, "is not an ELF file"},
        {"debug line table broken",
         [](ImageBytes& i) {
             // .debug_line's first unit length beyond the section
             for (size_t s = 1; s < i.eh().e_shnum; ++s) {
                 // Section names are offsets into the section name table, so that table's place in
                 // the file is needed before any name can be compared.
                 const size_t names = i.get<uint32_t>(i.shdr(i.eh().e_shstrndx) + 16);
                 const char* n = i.b.data() + names + i.get<uint32_t>(i.shdr(s));
                 // A DWARF line table opens with its unit's length, so the first four bytes are
                 // replaced. The value stays below 0xFFFFFFF0, where DWARF's reserved lengths
                 // begin, and so reads as an ordinary length that is far too long.
                 if (std::strcmp(n, ".debug_line") == 0) i.put<uint32_t>(i.get<uint32_t>(i.shdr(s) + 16), 0x00FF'FFF0u);
             }
         },
         "line table"},
    };
    const ktest::TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBytes img;
        c.damage(img);
        // The newline in the file name is deliberate: the message must show it escaped as \x0A, or
        // it would break into two lines. Each case overwrites the same file.
        const std::string path = tmp.write("broken\n.elf", view(img.b));
        try {
            ElfImage::load(path, stm32f407::kMemory);
            // Reached only when load did not throw. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const ElfError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            EXPECT_NE(what.find("broken\\x0A.elf'"), std::string::npos) << "names the file, quoted: " << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << "one line: " << what;
        }
    }
}

// The tables may sit at any offset in the file: headers are copied out, never read in place misaligned.
TEST(ElfLoader, TablesAtOddOffsetsAreRead)
{
    // Appends a copy of each header table to the end of the image and points the ELF header at it.
    // The contents are unchanged, so parsing must give the same result as the untouched file.
    ImageBytes img;
    const ElfImage before = ElfImage::load(KESTREL_ELF, stm32f407::kMemory);
    for (const char* table : {"program", "section"}) {
        SCOPED_TRACE(table);
        const bool program = table[0] == 'p';
        // Position and length are taken before the vector grows, because growing it may move the
        // bytes that eh() refers to.
        const size_t from = program ? img.eh().e_phoff : img.eh().e_shoff;
        const size_t n = program ? img.eh().e_phnum * sizeof(Elf32_Phdr) : img.eh().e_shnum * sizeof(Elf32_Shdr);
        img.b.push_back(0);   // odd offset
        // The current end of the image is where the copy will start, so it has to be noted before
        // the insertion.
        const auto to = static_cast<uint32_t>(img.b.size());
        img.b.insert(img.b.end(), img.b.begin() + static_cast<long>(from), img.b.begin() + static_cast<long>(from + n));
        // Only the offset in the ELF header changes. The old table stays where it was, but nothing
        // points to it any more.
        img.put<uint32_t>(program ? offsetof(Elf32_Ehdr, e_phoff) : offsetof(Elf32_Ehdr, e_shoff), to);
    }
    // Parses from memory, with no file involved; the second argument is a name given in place of a
    // path.
    const ElfImage after = ElfImage::parse(img.b, "moved tables", stm32f407::kMemory);
    ASSERT_EQ(after.segments().size(), before.segments().size());
    for (size_t i = 0; i < after.segments().size(); ++i) {
        EXPECT_EQ(after.segments()[i].paddr, before.segments()[i].paddr);
        EXPECT_EQ(after.segments()[i].bytes, before.segments()[i].bytes);
    }
    EXPECT_EQ(after.sections().size(), before.sections().size());
    EXPECT_EQ(after.symbols().size(), before.symbols().size());
    EXPECT_EQ(after.line_at(before.symbol("main")->value), before.line_at(before.symbol("main")->value));
}

// What is not a regular file of sane size is refused before anything is read from it.
TEST(ElfLoader, UnsuitableFilesAreRefusedAtOnce)
{
    const ktest::TempDir tmp;
    const std::string dir = tmp.file("dir");
    // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would
    // hang the test instead of failing it.
    const std::string fifo = tmp.file("fifo");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Starts as a complete, valid image, so after it is enlarged its size is the only reason left
    // to refuse it.
    const std::string sparse = tmp.write("sparse.elf", view(ImageBytes{}.b));
    // truncate also lengthens a file, and the added part reads as zeros. 1 << 30 is the 1073741824
    // expected in the message below.
    ASSERT_EQ(truncate(sparse.c_str(), 1ll << 30), 0);   // 1 GiB, nearly all of it a hole
    struct Case { std::string path; const char* says; };
    const Case cases[] = {
        {dir, "is a directory, not an ELF file"},
        {fifo, "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {sparse, "is 1073741824 bytes, more than an image for this chip can be"},
        {"/nonexistent/kestrel.elf", "cannot open ELF file '/nonexistent/kestrel.elf': No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            ElfImage::load(c.path, stm32f407::kMemory);
            ADD_FAILURE() << "accepted";
        } catch (const ElfError& e) {
            // For the missing file the expected text includes the system's own reason, so the open
            // error has to reach the message.
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// An image without debug information loads; it simply has no lines or frames.
TEST(ElfLoader, ImageWithoutDebugInformation)
{
    const ElfImage img = ElfImage::load(PROBE_ELF, stm32f407::kMemory);
    EXPECT_FALSE(img.has_lines());
    // The entry address has the Thumb bit set; clearing it gives the address of the instruction.
    // Otherwise the lookup might come back empty just because the address is odd.
    EXPECT_FALSE(img.line_at(img.entry() & ~1u));
    EXPECT_FALSE(img.frame_at(img.entry() & ~1u));
    // The symbol table is separate from the debug sections, so functions can still be named
    // without them.
    EXPECT_FALSE(img.symbols().empty());
}

}  // namespace
