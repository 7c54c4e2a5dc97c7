// The image as the linker left it: vector table, memory image and initial data.
#include <gtest/gtest.h>

#include <string>

#include "chip/stm32f407_map.h"
#include "board/board.h"

using namespace ksim;

namespace {

struct Image : ::testing::Test {
    ElfImage elf = ElfImage::load(KESTREL_ELF, stm32f407::kMemory);
    Board board{BoardConfig{}};
    void SetUp() override { board.load(elf); }
    uint32_t word(uint32_t addr) const { return board.cpu().read32(addr); }
    uint32_t fn(const char* name) const
    {
        const ElfSymbol* s = elf.symbol(name);
        return s ? s->value | 1u : 0;
    }
};

TEST_F(Image, VectorTable)
{
    constexpr uint32_t base = 0x0800'0000;
    EXPECT_EQ(word(base), 0x2002'0000u) << "initial stack pointer";
    const char* system[] = {nullptr, "Reset_Handler", "NMI_Handler", "HardFault_Handler", "MemManage_Handler",
                            "BusFault_Handler", "UsageFault_Handler", nullptr, nullptr, nullptr, nullptr,
                            "SVC_Handler", "DebugMon_Handler", nullptr, "PendSV_Handler", "SysTick_Handler"};
    for (unsigned i = 1; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(word(base + 4 * i), system[i] ? fn(system[i]) : 0u);
    }
    const uint32_t fallback = word(base + 4 * 16);
    EXPECT_NE(fallback, 0u);
    for (unsigned irq = 0; irq < 82; ++irq) {
        SCOPED_TRACE(irq);
        const uint32_t v = word(base + 4 * (16 + irq));
        if (irq == 18) EXPECT_EQ(v, fn("ADC_IRQHandler"));
        else if (irq == 79) EXPECT_EQ(v, 0u) << "reserved";
        else EXPECT_EQ(v, fallback) << "the default handler";
    }
    EXPECT_NE(fallback, fn("ADC_IRQHandler"));
    // The default handler and the fault handlers loop for ever on themselves: a branch to itself.
    for (uint32_t h : {fallback, fn("HardFault_Handler"), fn("BusFault_Handler")}) {
        const uint32_t insn = word(h & ~1u) & 0xFFFF;
        EXPECT_EQ(insn, 0xE7FEu) << std::hex << h;
    }
}

TEST_F(Image, MemoryImageAndInitialData)
{
    uint32_t data_load = 0, data_size = 0, heap_stack = 0;
    for (const auto& s : elf.sections()) {
        if (s.name == ".isr_vector") {
            EXPECT_EQ(s.addr, 0x0800'0000u);
            EXPECT_EQ(s.size, 98u * 4u);
        }
        if (s.name == ".data") {
            EXPECT_EQ(s.addr, 0x2000'0000u);
            data_size = s.size;
        }
        if (s.name == "._user_heap_stack") heap_stack = s.size;
    }
    EXPECT_GE(heap_stack, 0x600u) << "at least 0x200 of heap and 0x400 of stack reserved";
    EXPECT_EQ(data_size, 8u) << "QuPer and SystemCoreClock";
    for (const auto& seg : elf.segments())
        if (seg.paddr >= 0x0800'0000 && seg.bytes.size() == data_size) data_load = seg.paddr;
    ASSERT_NE(data_load, 0u) << "the initial values are stored in flash";
    const uint32_t quper = elf.symbol("QuPer")->value - 0x2000'0000 + data_load;
    const uint32_t clock = elf.symbol("SystemCoreClock")->value - 0x2000'0000 + data_load;
    EXPECT_EQ(word(quper), 3588u);
    EXPECT_EQ(word(clock), 16'000'000u);
    for (const char* gone : {"LCD_clear", "LCD_uInt32", "LCD_sInt32", "LCD_sInt3DG", "Error_Handler"})
        EXPECT_EQ(elf.symbol(gone), nullptr) << gone << " is called by nothing and left out";
}

}  // namespace
