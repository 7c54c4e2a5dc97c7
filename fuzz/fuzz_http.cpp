// The web panel's HTTP API fed one connection's bytes (request lines, headers, bodies, several requests in a
// row), answered in memory by the same server code as over a socket; whatever the requests queue then runs on
// the board thread's command handling. Every answer must be an HTTP response, and nothing may crash, leak or
// stop the board.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "chip/stm32f407_map.h"
#include "serve/http.h"
#include "serve/panel.h"
#include "serve/panel_api.h"
#include "serve/panel_board.h"

namespace {

// A vector table and `b .`: a board that runs, with nothing else to it.
ksim::ElfImage idle_image()
{
    const auto& flash = ksim::stm32f407::kMemory.flash;
    std::vector<uint8_t> bytes = {0x00, 0x10, 0x00, 0x20,   // initial SP 0x20001000
                                  0x09, 0x00, 0x00, 0x08,   // reset: 0x08000008, Thumb
                                  0xFE, 0xE7};              // b .
    return ksim::ElfImage::raw(flash.base, std::move(bytes), "idle", flash);
}

struct Bench {
    ksim::ElfImage image = idle_image();
    ksim::PanelConfig cfg;
    ksim::PanelShared shared;
    ksim::LoopbackServer server;

    Bench()
    {
        cfg.sweep_csv = "/nonexistent/sweep.csv";
        shared.stream_tick = std::chrono::milliseconds(0);
        ksim::add_panel_api(server, shared, ksim::PanelApiConfig{cfg.sweep_csv});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024) return -1;
    static Bench& bench = *new Bench();
    // A fresh board for each input, so that a finding replays from its input alone.
    ksim::PanelRunner runner(bench.image, bench.cfg, bench.shared);
    const std::string out = bench.server.respond(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!out.empty() && out.rfind("HTTP/1.1 ", 0) != 0) std::abort();
    runner.take_commands();
    (void)runner.board().session().run_until(runner.board().seconds() + 1e-4);
    (void)runner.snapshot();
    return 0;
}
