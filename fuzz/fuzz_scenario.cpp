// The scenario loader on arbitrary YAML: a scenario, or one ScenarioError naming the file and line. Every
// display test it loads is tried on display lines, so that a pattern that takes long to search shows up as a
// time-out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const ksim::Scenario s = ksim::parse_scenario(text, "fuzz.yaml");
        for (const auto& st : s.steps) {
            if (st.kind != ksim::ScenarioStep::Kind::WaitLcd && st.kind != ksim::ScenarioStep::Kind::ExpectLcd) continue;
            for (const char* line : {"Result = - 1401 ", "f[Hz]  =  11702 ", "                ", "aaaaaaaaaaaaaaaa"})
                (void)st.lcd.holds(line);
        }
    } catch (const ksim::ScenarioError&) {
    }
    return 0;
}
