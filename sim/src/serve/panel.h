#pragma once
// The board behind a web panel: the board runs at wall-clock pace (times `speed`) in the calling thread while
// an HTTP server on 127.0.0.1 (serve/http.h: loopback Host and Origin only, JSON bodies of at most 4 KiB)
// serves the page and its API (serve/panel_api.h):
//   GET  /                 the page (and /panel.js, /panel.css), strict Content-Security-Policy
//   GET  /api/state        time, display lines, QuPer, frequency, switches, sensor, running, speed, windows,
//                          history (the recorded span's start and end in simulated seconds)
//   GET  /api/commands     the board commands' table: names, arguments and their ranges (the page's knobs)
//   POST /api/switch       {"name": "S370", "closed": true}
//   POST /api/sensor       any of phase, amplitude, offset, noise, seed, pa2, codes ("A,B,C,D"); never a file
//   POST /api/command      any board command: {"command": "press", "name": "S370", "for": 0.5}
//   POST /api/run          {"running": bool, "speed": x}, either or both
//   POST /api/back         back in the recorded span: {"seconds": S} from now (default 1) or {"t": T}; the
//                          board then stands (or runs on) from there as it was then
//   POST /api/reset        power-on reset of the board (no body, or {})
//   GET  /api/events       server-sent events: "frame" per settled display frame, "scope" per scope block,
//                          "state" a few times a second, "error" when a command failed on the board; at most
//                          four streams at once (503 beyond)
//   GET  /api/sweep        the last phase sweep (build/sweep.csv); no points when none has been run
// Every value from the page is range-checked by the board commands' table: a bad request is 400 with a
// one-line reason and the board runs on.
#include <cstdint>
#include <optional>
#include <string>

#include "run/session.h"
#include "image/elf.h"

namespace ksim {

struct PanelConfig {
    uint16_t port = 0;                    // 0: any free port
    double speed = 1.0;                   // simulated seconds per wall-clock second
    std::optional<double> time_s;         // the board stops at this simulated time
    std::string sweep_csv;                // where a phase sweep leaves its table
    Session::Config session;              // the board as the command line asked for (again at each reset)
};

// Runs until interrupted (SIGINT/SIGTERM); returns the process exit status: 2, with a line on standard error,
// when it cannot listen (a port in use is never shared). The line "serve: http://127.0.0.1:PORT/" goes to
// standard error once the server listens.
int serve_panel(const ElfImage& image, PanelConfig cfg);

}  // namespace ksim
