#include "serve/panel.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <limits>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <variant>

#include "chip/stm32f407_map.h"
#include "run/commands.h"
#include "run/pacer.h"
#include "serve/assets.h"

namespace ksim {

namespace {

using json = nlohmann::json;
using Clock_ = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

constexpr double kMaxSpeed = 100.0;
constexpr auto kScopeEvery = std::chrono::milliseconds(100);
constexpr auto kStateEvery = std::chrono::milliseconds(250);

// What a request asks of the board thread: a board command (run/commands.h), or one of the panel's own:
// pause or run at a speed, or a power-on reset of the whole bench.
struct Command {
    enum class Kind { Board, Run, PowerOn };
    explicit Command(Kind k) : kind(k) {}
    Kind kind;
    Invocation board;
    bool running = true;
    double speed = 0;
};

struct Event { uint64_t seq; std::string text; };

// What the board thread and the HTTP threads share.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Command> commands;
    std::condition_variable work;   // a command came
    json state = json::object();
    std::deque<Event> events;   // the last few, for the event streams
    uint64_t next_seq = 1;
    bool stopping = false;

    void publish(const char* name, const json& data)
    {
        std::lock_guard lock(m);
        events.push_back({next_seq++, std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n"});
        while (events.size() > 64) events.pop_front();
        cv.notify_all();
    }
};

// A bad request: 400 with one line.
struct BadRequest : std::runtime_error { using std::runtime_error::runtime_error; };

json parse_body(const httplib::Request& req)
{
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw BadRequest("the body must be a JSON object");
    return j;
}

double number_in(const json& j, const char* key, double lo, double hi)
{
    const json& v = j.at(key);
    if (!v.is_number()) throw BadRequest(std::string(key) + " must be a number");
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < lo || d > hi)
        throw BadRequest(std::string(key) + " must lie in " + json(lo).dump() + ".." + json(hi).dump());
    return d;
}

bool boolean(const json& j, const char* key)
{
    if (!j.contains(key) || !j.at(key).is_boolean()) throw BadRequest(std::string(key) + " must be true or false");
    return j.at(key).get<bool>();
}

// A JSON value as a board command's argument: numbers and strings keep their type, so that "45" is no number.
RawArg raw_arg(const json& v)
{
    if (v.is_number()) return {RawArg::Form::Number, v.dump()};
    if (v.is_string()) return {RawArg::Form::String, v.get<std::string>()};
    return {RawArg::Form::Other, v.dump()};
}

// The object's keys as a board command's arguments, but `skip`.
Command board_command(const std::string& name, const json& j, const char* skip = nullptr)
{
    const CommandSpec* spec = find_command(name);
    if (!spec) throw BadRequest("unknown command '" + name.substr(0, 32) + "'");
    std::vector<std::pair<std::string, RawArg>> keyed;
    for (const auto& [k, v] : j.items())
        if (!skip || k != skip) keyed.emplace_back(k, raw_arg(v));
    Command c(Command::Kind::Board);
    try {
        c.board = parse_command(*spec, {}, keyed, Origin::Remote);
    } catch (const CommandError& e) {
        throw BadRequest(e.what());
    }
    return c;
}

void only_keys(const json& j, std::initializer_list<const char*> keys)
{
    for (const auto& [k, v] : j.items()) {
        bool known = false;
        for (const char* allowed : keys) known = known || k == allowed;
        if (!known) throw BadRequest("unknown key '" + k.substr(0, 32) + "'");
    }
}

// Ring of recent values with their times.
template <typename T, size_t N>
class Recent {
public:
    void push(T v)
    {
        buf_[head_] = v;
        head_ = (head_ + 1) % N;
        if (size_ < N) ++size_;
    }
    template <typename F>
    void for_each(F&& f) const
    {
        for (size_t i = 0; i < size_; ++i) f(buf_[(head_ + N - size_ + i) % N]);
    }
    void clear() { size_ = head_ = 0; }

private:
    std::array<T, N> buf_{};
    size_t head_ = 0, size_ = 0;
};

// The session the page drives, and what the page watches on it: settled frames, PA1's samples and the pins.
class PanelBoard {
public:
    PanelBoard(const ElfImage& image, const PanelConfig& cfg, const SensorSettings& sensor, Shared& shared)
        : cfg_(cfg), session_(image, with_sensor(cfg.session, sensor))
    {
        Board& b = session_.board();
        session_.frames().on_frame([&shared](const LcdFrame& f) {
            shared.publish("frame", json{{"t", f.t}, {"lines", {f.lines[0], f.lines[1]}}});
        });
        b.on_sample = [this](Cycle when, uint16_t code, unsigned quarter) {
            samples_.push({session_.board().chip.clock.seconds(when), code, quarter});
        };
        static constexpr char kScopePorts[] = {'B', 'A', 'E'};   // PB8, PA8, PE8: the scope's traces in order
        for (size_t i = 0; i < std::size(kScopePorts); ++i)
            b.on_pin(kScopePorts[i], 1u << 8, [this, i](char, unsigned, std::optional<bool> level, Cycle when) {
                pins_[i].push({session_.board().chip.clock.seconds(when), level.value_or(false)});
            });
        session_.start();
    }

    Session& session() { return session_; }
    double seconds() const { return session_.now(); }
    std::optional<std::string> stopped() const
    {
        if (const auto& f = session_.fault()) return session_.fault_line(*f);
        if (cfg_.time_s && seconds() >= *cfg_.time_s) return "end of the run at " + json(*cfg_.time_s).dump() + " s";
        return std::nullopt;
    }

    // The last two excitation periods of PA1's samples and of the pins.
    json scope(double period) const
    {
        double end = seconds();
        samples_.for_each([&](const Sample& s) { end = std::max(end, s.t); });
        const double start = end - 2 * period;
        json samples = json::array();
        samples_.for_each([&](const Sample& s) {
            if (s.t >= start) samples.push_back({s.t, s.code, s.quarter});
        });
        json pins = json::object();
        static constexpr const char* kNames[] = {"PB8", "PA8", "PE8"};
        for (size_t i = 0; i < 3; ++i) {
            json edges = json::array();
            bool before = false;
            pins_[i].for_each([&](const Edge& e) {
                if (e.t < start) before = e.level;
                else edges.push_back({e.t, e.level ? 1 : 0});
            });
            edges.insert(edges.begin(), json{start, before ? 1 : 0});
            pins[kNames[i]] = edges;
        }
        return json{{"start", start}, {"end", end}, {"period_s", period}, {"samples", samples}, {"pins", pins}};
    }

private:
    struct Sample { double t; uint16_t code; unsigned quarter; };
    struct Edge { double t; bool level; };

    static Session::Config with_sensor(Session::Config c, const SensorSettings& s)
    {
        c.sensor = s;
        return c;
    }

    const PanelConfig& cfg_;
    Session session_;
    Recent<Sample, 16> samples_;
    std::array<Recent<Edge, 64>, 3> pins_;
};

json sweep_json(const std::string& path)
{
    std::ifstream in(path);
    if (!in) return nullptr;
    json points = json::array();
    std::string line;
    std::getline(in, line);   // header
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string a, b, c;
        if (!std::getline(ss, a, ',') || !std::getline(ss, b, ',') || !std::getline(ss, c, ',')) continue;
        try {
            points.push_back({{"phase", std::stod(a)}, {"shown", std::stod(b)}, {"expected", std::stod(c)}});
        } catch (const std::exception&) {
        }
    }
    return json{{"points", points}};
}

void security_headers(httplib::Response& res)
{
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
                   "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
}

}  // namespace

int serve_panel(const ElfImage& image, PanelConfig cfg)
{
    Shared shared;
    httplib::Server srv;
    srv.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { security_headers(res); });
    auto asset = [&](const char* path, const char* type, std::string_view body) {
        srv.Get(path, [type, body](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(body), type);
        });
    };
    asset("/", "text/html; charset=utf-8", assets::kPanelHtml);
    asset("/panel.js", "text/javascript; charset=utf-8", assets::kPanelJs);
    asset("/panel.css", "text/css; charset=utf-8", assets::kPanelCss);
    srv.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    auto handle = [&](const char* path, auto&& parse) {
        srv.Post(path, [&shared, parse](const httplib::Request& req, httplib::Response& res) {
            try {
                Command c = parse(parse_body(req));
                {
                    std::lock_guard lock(shared.m);
                    shared.commands.push_back(std::move(c));
                }
                shared.work.notify_one();
                res.set_content("{\"ok\":true}", "application/json");
            } catch (const BadRequest& e) {
                res.status = 400;
                res.set_content(std::string(e.what()) + "\n", "text/plain");
            } catch (const json::exception&) {
                res.status = 400;
                res.set_content("malformed request\n", "text/plain");
            }
        });
    };
    handle("/api/switch", [](const json& j) {
        only_keys(j, {"name", "closed"});
        const bool closed = boolean(j, "closed");
        return board_command(closed ? "hold" : "release", j, "closed");
    });
    handle("/api/sensor", [](const json& j) { return board_command("sensor", j); });
    // Any board command: {"command": "press", "name": "S370", "for": 0.5}.
    handle("/api/command", [](const json& j) {
        if (!j.contains("command") || !j["command"].is_string()) throw BadRequest("command must name a board command");
        return board_command(j["command"].get<std::string>(), j, "command");
    });
    handle("/api/run", [](const json& j) {
        only_keys(j, {"running", "speed"});
        Command c(Command::Kind::Run);
        c.running = boolean(j, "running");
        c.speed = j.contains("speed") ? number_in(j, "speed", 0.01, kMaxSpeed) : 0;
        return c;
    });
    handle("/api/reset", [](const json& j) {
        only_keys(j, {});
        return Command(Command::Kind::PowerOn);
    });
    srv.Get("/api/state", [&shared](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(shared.m);
        res.set_content(shared.state.dump(), "application/json");
    });
    srv.Get("/api/sweep", [&cfg](const httplib::Request&, httplib::Response& res) {
        // No sweep run yet: no points, and the page leaves the chart out.
        const json s = sweep_json(cfg.sweep_csv);
        res.set_content(s.is_null() ? json{{"points", json::array()}}.dump() : s.dump(), "application/json");
    });
    srv.Get("/api/events", [&shared](const httplib::Request&, httplib::Response& res) {
        auto last = std::make_shared<uint64_t>(0);
        {
            std::lock_guard lock(shared.m);
            if (!shared.events.empty()) *last = shared.events.front().seq - 1;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider("text/event-stream", [&shared, last](size_t, httplib::DataSink& sink) {
            std::unique_lock lock(shared.m);
            shared.cv.wait_for(lock, std::chrono::seconds(1), [&] {
                return shared.stopping || (!shared.events.empty() && shared.events.back().seq > *last);
            });
            if (shared.stopping) return false;
            std::string out;
            for (const Event& e : shared.events)
                if (e.seq > *last) {
                    out += e.text;
                    *last = e.seq;
                }
            lock.unlock();
            if (out.empty()) out = ": keep-alive\n\n";
            return sink.write(out.data(), out.size());
        });
    });

    int port = cfg.port;
    if (port == 0) port = srv.bind_to_any_port("127.0.0.1");
    else if (!srv.bind_to_port("127.0.0.1", port)) port = -1;
    if (port <= 0) {
        std::fprintf(stderr, "kestrel-sim: --serve: cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(cfg.port));
        return 2;
    }
    auto panel = std::make_unique<PanelBoard>(image, cfg, cfg.session.sensor, shared);
    bool running = true;
    Pacer pace(cfg.speed);
    auto last_scope = Clock_::now(), last_state = Clock_::now() - kStateEvery;

    auto snapshot = [&] {
        Session& ss = panel->session();
        const auto& lines = ss.frames().latest().lines;
        const Session::Status st = ss.status();
        json sw = json::object();
        for (const auto& s : kSwitches) sw[s.name] = ss.switch_closed(s.pin);
        const SensorSettings& k = ss.sensor();
        json sj{{"phase", k.phase}, {"amplitude", k.amplitude}, {"offset", k.offset}, {"noise", k.noise}, {"pa2", k.pa2}};
        if (k.codes) sj["codes"] = {(*k.codes)[0], (*k.codes)[1], (*k.codes)[2], (*k.codes)[3]};
        const auto stopped = panel->stopped();
        json out{{"t", st.t},
                 {"lines", {lines[0], lines[1]}},
                 {"quper", st.quper},
                 {"frequency_hz", st.frequency_hz},
                 {"switches", sw},
                 {"sensor", sj},
                 {"running", running && !stopped},
                 {"speed", pace.speed()},
                 {"windows", st.windows}};
        if (stopped) out["stopped"] = *stopped;
        return out;
    };

    // The first state is there before the first request can come.
    shared.state = snapshot();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::thread http([&] { srv.listen_after_bind(); });
    std::fprintf(stderr, "serve: http://127.0.0.1:%d/\n", port);
    std::fflush(stderr);

    while (!g_stop) {
        std::deque<Command> todo;
        {
            std::lock_guard lock(shared.m);
            todo.swap(shared.commands);
        }
        for (Command& c : todo) {
            Session& ss = panel->session();
            switch (c.kind) {
            case Command::Kind::Board:
                try {
                    run_command(ss, c.board);
                } catch (const CommandError& e) {
                    shared.publish("error", json{{"message", e.what()}});
                }
                break;
            case Command::Kind::Run:
                running = c.running;
                pace.set_speed(c.speed > 0 ? c.speed : pace.speed(), ss.now());
                break;
            case Command::Kind::PowerOn: {
                // A new board with the sensor as set and the switches as held.
                std::array<bool, std::size(kSwitches)> held{};
                for (size_t i = 0; i < held.size(); ++i) held[i] = ss.switch_closed(kSwitches[i].pin);
                const SensorSettings now_set = ss.sensor();
                panel.reset();
                panel = std::make_unique<PanelBoard>(image, cfg, now_set, shared);
                for (size_t i = 0; i < held.size(); ++i)
                    if (held[i]) panel->session().set_switch(kSwitches[i].pin, true);
                pace.anchor(panel->seconds());
                break;
            }
            }
        }

        const bool go = running && !panel->stopped();
        auto next = Clock_::now() + std::chrono::milliseconds(20);
        if (go) next = pace.advance(panel->session(), cfg.time_s.value_or(std::numeric_limits<double>::infinity())).next;
        else pace.anchor(panel->seconds());

        const auto t = Clock_::now();
        if (go && t - last_scope >= kScopeEvery) {
            last_scope = t;
            const double period = 4.0 / panel->session().status().frequency_hz;
            shared.publish("scope", panel->scope(std::isfinite(period) ? period : 0.0));
        }
        if (t - last_state >= kStateEvery || !todo.empty()) {
            last_state = t;
            json s = snapshot();
            {
                std::lock_guard lock(shared.m);
                shared.state = s;
            }
            shared.publish("state", s);
        }
        // Asleep until the next slice is due, the next state is, or a request comes.
        std::unique_lock lock(shared.m);
        shared.work.wait_until(lock, std::min(next, last_state + kStateEvery),
                               [&] { return !shared.commands.empty() || g_stop; });
    }

    {
        std::lock_guard lock(shared.m);
        shared.stopping = true;
    }
    shared.cv.notify_all();
    srv.stop();
    http.join();
    return 0;
}

}  // namespace ksim
