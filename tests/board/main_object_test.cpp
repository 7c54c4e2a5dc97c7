// The firmware's object module main.o as the compiler left it: every function is there, called or not (the
// linker drops the unused ones from the image).
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

TEST(MainObject, KeepsEveryFunction)
{
    const std::string cmd = "arm-none-eabi-nm --defined-only '" + std::string(KESTREL_ELF).replace(
        std::string(KESTREL_ELF).rfind("kestrel.elf"), 11, "main.o") + "'";
    const ktest::Result nm = ktest::run_command(cmd);
    ASSERT_EQ(nm.status, 0) << nm.err;
    const std::string& out = nm.out;
    for (const char* f : {"LCD_clear", "LCD_uInt32", "LCD_sInt32", "LCD_sInt3DG", "Error_Handler", "LCD_sInt16",
                          "LCD_uInt16", "Bin2String", "LCD_init", "main"})
        EXPECT_NE(out.find(std::string(" T ") + f + "\n"), std::string::npos) << f;
}

}  // namespace
