#include "serve/panel.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>
#include <utility>

#include "serve/http.h"
#include "serve/panel_api.h"
#include "serve/panel_board.h"

namespace ksim {

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }
}  // namespace

int serve_panel(const ElfImage& image, PanelConfig cfg)
{
    PanelShared shared;
    LoopbackServer srv;
    add_panel_api(srv, shared, PanelApiConfig{cfg.sweep_csv});
    std::string why;
    const uint16_t port = srv.listen_on(cfg.port, why);
    if (port == 0) {
        std::fprintf(stderr, "kestrel-sim: --serve: %s\n", why.c_str());
        return 2;
    }
    PanelRunner runner(image, std::move(cfg), shared);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::thread http([&] { srv.serve(); });
    std::fprintf(stderr, "serve: http://127.0.0.1:%u/\n", static_cast<unsigned>(port));
    std::fflush(stderr);

    while (!g_stop) {
        runner.take_commands();
        const auto next = runner.pass();
        // Asleep until the next slice is due, the next state is, or a request comes.
        std::unique_lock lock(shared.m);
        shared.work.wait_until(lock, next, [&] { return !shared.commands.empty() || g_stop; });
    }
    shared.stop();
    srv.stop();
    http.join();
    return 0;
}

}  // namespace ksim
