// The target description and memory map the GDB stub gives the debugger.
#include "debug/target_xml.h"

#include <gtest/gtest.h>

#include <string>

namespace ksim::debug {
namespace {

TEST(TargetXml, NamesEveryRegisterInNumberOrderAndTheMemoryMap)
{
    const std::string x = target_xml();
    for (const char* f : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp", "org.gnu.gdb.arm.m-system"})
        EXPECT_NE(x.find(f), std::string::npos) << f;
    size_t at = 0;
    for (unsigned n = 0; n < registers().size(); ++n) {
        const std::string tag = "<reg name=\"" + std::string(registers()[n].name) + "\" bitsize=\"" +
                                std::to_string(registers()[n].bits) + "\" regnum=\"" + std::to_string(n) + "\"";
        const size_t p = x.find(tag);
        ASSERT_NE(p, std::string::npos) << tag;
        EXPECT_GT(p, at) << tag;
        at = p;
    }
    for (const char* name : {"xpsr", "d15", "fpscr", "msp", "psp", "primask", "basepri", "faultmask", "control"})
        EXPECT_NE(x.find(std::string("name=\"") + name + "\""), std::string::npos) << name;

    const std::string m = memory_map_xml();
    EXPECT_NE(m.find("<memory type=\"flash\" start=\"0x08000000\" length=\"0x00100000\">"), std::string::npos);
    EXPECT_NE(m.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x00020000\"/>"), std::string::npos);
    EXPECT_NE(m.find("<memory type=\"ram\" start=\"0x40000000\" length=\"0x20000000\"/>"), std::string::npos);
    EXPECT_NE(m.find("<memory type=\"ram\" start=\"0xe0000000\" length=\"0x20000000\"/>"), std::string::npos);
}

}  // namespace
}  // namespace ksim::debug
