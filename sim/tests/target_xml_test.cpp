// The target description and memory map the GDB stub gives the debugger.
#include "debug/target_xml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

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
    // The single-precision registers as lldb needs them (it makes none of d0-d15), in the VFP feature where gdb
    // takes them as they are; lldb is told which registers a write changes besides.
    for (const char* reg : {"<reg name=\"s0\" bitsize=\"32\" regnum=\"34\" type=\"ieee_single\" group=\"float\" "
                            "encoding=\"ieee754\" format=\"float\" invalidate_regnums=\"17\"/>",
                            "<reg name=\"s31\" bitsize=\"32\" regnum=\"65\" type=\"ieee_single\" group=\"float\" "
                            "encoding=\"ieee754\" format=\"float\" invalidate_regnums=\"32\"/>",
                            "<reg name=\"d1\" bitsize=\"64\" regnum=\"18\" type=\"ieee_double\" group=\"float\" "
                            "encoding=\"ieee754\" format=\"float\" invalidate_regnums=\"36,37\"/>"})
        EXPECT_NE(x.find(reg), std::string::npos) << reg;
    EXPECT_LT(x.find("name=\"s31\""), x.find("org.gnu.gdb.arm.m-system"));

    // Flash in its groups of sectors, each with its sector size, at its address and in the boot alias at 0.
    const std::string m = memory_map_xml();
    for (const uint32_t base : {0x0000'0000u, 0x0800'0000u}) {
        const std::pair<uint32_t, const char*> groups[] = {
            {0, "length=\"0x00010000\"><property name=\"blocksize\">0x00004000</property>"},
            {0x1'0000, "length=\"0x00010000\"><property name=\"blocksize\">0x00010000</property>"},
            {0x2'0000, "length=\"0x000e0000\"><property name=\"blocksize\">0x00020000</property>"},
        };
        for (const auto& [off, rest] : groups) {
            char start[64];
            std::snprintf(start, sizeof start, "<memory type=\"flash\" start=\"0x%08x\" ", base + off);
            EXPECT_NE(m.find(std::string(start) + rest), std::string::npos) << start << rest;
        }
    }
    EXPECT_NE(m.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x00020000\"/>"), std::string::npos);
    EXPECT_NE(m.find("<memory type=\"ram\" start=\"0x40000000\" length=\"0x20000000\"/>"), std::string::npos);
    EXPECT_NE(m.find("<memory type=\"ram\" start=\"0xe0000000\" length=\"0x00100000\"/>"), std::string::npos);
}

}  // namespace
}  // namespace ksim::debug
