#include "serve/panel_api.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "serve/assets.h"
#include "util/text.h"

namespace ksim {

namespace {

using json = nlohmann::json;

constexpr double kMaxSpeed = 100.0;
// The API's bodies are flat objects: nothing deeper is parsed (a body of brackets builds no tower in memory).
constexpr int kMaxDepth = 4;

// A bad request: 400 with one line.
struct BadRequest : std::runtime_error { using std::runtime_error::runtime_error; };

// One line, whatever came in: control characters escaped.
std::string one_line(std::string_view s)
{
    std::string out;
    for (const char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += escape(std::string_view(&c, 1));
        else out += c;
    }
    return out + "\n";
}

void reply(httplib::Response& res, int status, std::string_view text)
{
    res.status = status;
    res.set_content(one_line(text), "text/plain");
}

// An empty body is an empty object (POST /api/reset needs none).
json parse_body(const httplib::Request& req)
{
    if (req.body.empty()) return json::object();
    const json::parser_callback_t depth_cap = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) && depth >= kMaxDepth)
            throw BadRequest("the body nests deeper than " + std::to_string(kMaxDepth) + " levels");
        return true;
    };
    json j = json::parse(req.body, depth_cap, false);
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
PanelCommand board_command(const std::string& name, const json& j, const char* skip = nullptr)
{
    const CommandSpec* spec = find_command(name);
    if (!spec) throw BadRequest("unknown command " + quote(name, 32));
    std::vector<std::pair<std::string, RawArg>> keyed;
    for (const auto& [k, v] : j.items())
        if (!skip || k != skip) keyed.emplace_back(k, raw_arg(v));
    PanelCommand c(PanelCommand::Kind::Board);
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
        if (!known) throw BadRequest("unknown key " + quote(k, 32));
    }
}

json sweep_json(const std::string& path)
{
    std::ifstream in(path);
    json points = json::array();
    if (!in) return json{{"points", points}};
    std::string line;
    std::getline(in, line);   // header
    while (std::getline(in, line) && points.size() < 100'000) {
        std::istringstream ss(line);
        std::string a, b, c;
        if (!std::getline(ss, a, ',') || !std::getline(ss, b, ',') || !std::getline(ss, c, ',')) continue;
        const auto phase = parse_decimal(a), shown = parse_decimal(b), expected = parse_decimal(c);
        if (phase && shown && expected) points.push_back({{"phase", *phase}, {"shown", *shown}, {"expected", *expected}});
    }
    return json{{"points", points}};
}

const char* type_name(ArgType t)
{
    switch (t) {
    case ArgType::Switch: return "switch";
    case ArgType::Seconds: return "seconds";
    case ArgType::Number: return "number";
    case ArgType::Whole: return "whole";
    case ArgType::Codes: return "codes";
    case ArgType::Path: return "path";
    case ArgType::Symbol: return "symbol";
    case ArgType::Choice: return "choice";
    case ArgType::Name: return "name";
    }
    return "";
}

// The board commands' table as the page reads it: the knobs take their ranges from here.
json commands_json()
{
    json out = json::array();
    for (const CommandSpec& c : board_commands()) {
        json args = json::array();
        for (const ArgSpec& a : c.args) {
            json arg{{"name", a.name}, {"type", type_name(a.type)}, {"help", a.help}, {"required", a.required}};
            if ((a.type == ArgType::Number || a.type == ArgType::Whole) && a.hi > a.lo && std::isfinite(a.lo) &&
                std::isfinite(a.hi)) {
                arg["lo"] = a.lo;
                arg["hi"] = a.hi;
            }
            if (a.type == ArgType::Seconds) {
                arg["lo"] = 0;
                arg["hi"] = 3600;
            }
            if (!a.choices.empty()) arg["choices"] = a.choices;
            args.push_back(std::move(arg));
        }
        out.push_back({{"name", c.name}, {"help", c.help}, {"args", std::move(args)}});
    }
    return out;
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

void PanelShared::publish(const char* name, const json& data)
{
    std::lock_guard lock(m);
    events.push_back({next_seq++, std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n"});
    while (events.size() > kKeptEvents) events.pop_front();
    events_cv.notify_all();
}

void PanelShared::push(PanelCommand c)
{
    {
        std::lock_guard lock(m);
        commands.push_back(std::move(c));
    }
    work.notify_one();
}

void PanelShared::stop()
{
    {
        std::lock_guard lock(m);
        stopping = true;
    }
    events_cv.notify_all();
    work.notify_all();
}

void add_panel_api(LoopbackServer& srv, PanelShared& shared, const PanelApiConfig& cfg)
{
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
                shared.push(parse(parse_body(req)));
                res.set_content("{\"ok\":true}", "application/json");
            } catch (const BadRequest& e) {
                reply(res, 400, e.what());
            } catch (const json::exception&) {
                reply(res, 400, "malformed request");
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
    // Either or both: {"running": false}, {"speed": 2}.
    handle("/api/run", [](const json& j) {
        only_keys(j, {"running", "speed"});
        if (j.empty()) throw BadRequest("run: give running, speed or both");
        PanelCommand c(PanelCommand::Kind::Run);
        if (j.contains("running")) c.running = boolean(j, "running");
        if (j.contains("speed")) c.speed = number_in(j, "speed", 0.01, kMaxSpeed);
        return c;
    });
    // Back in the recorded span: {"seconds": 1} back from now (1 if not given), or {"t": T} to that time; a time
    // outside the span goes to its nearer end.
    handle("/api/back", [](const json& j) {
        only_keys(j, {"seconds", "t"});
        if (j.contains("seconds") && j.contains("t")) throw BadRequest("back: seconds or t, not both");
        PanelCommand c(PanelCommand::Kind::Back);
        if (j.contains("t")) c.back_to = number_in(j, "t", 0, 1e9);
        else c.back_by = j.contains("seconds") ? number_in(j, "seconds", 0, 3600) : 1.0;
        return c;
    });
    handle("/api/reset", [](const json& j) {
        only_keys(j, {});
        return PanelCommand(PanelCommand::Kind::PowerOn);
    });
    srv.Get("/api/state", [&shared](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(shared.m);
        res.set_content(shared.state.dump(), "application/json");
    });
    srv.Get("/api/commands", [](const httplib::Request&, httplib::Response& res) {
        static const std::string table = commands_json().dump();
        res.set_content(table, "application/json");
    });
    srv.Get("/api/sweep", [csv = cfg.sweep_csv](const httplib::Request&, httplib::Response& res) {
        // No sweep run yet: no points, and the page leaves the chart out.
        res.set_content(sweep_json(csv).dump(), "application/json");
    });
    // Each stream costs a thread; a few are enough for a few pages, and /api/state answers the rest.
    srv.Get("/api/events", [&shared](const httplib::Request&, httplib::Response& res) {
        auto last = std::make_shared<uint64_t>(0);
        {
            std::lock_guard lock(shared.m);
            if (shared.stopping) return reply(res, 503, "the panel is stopping");
            if (shared.streams >= PanelShared::kMaxStreams)
                return reply(res, 503, "too many event streams open (at most " + std::to_string(PanelShared::kMaxStreams) +
                                           "); /api/state still answers");
            ++shared.streams;
            if (!shared.events.empty()) *last = shared.events.front().seq - 1;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [&shared, last](size_t, httplib::DataSink& sink) {
                if (sink.is_writable && !sink.is_writable()) return false;   // the client has gone
                std::unique_lock lock(shared.m);
                shared.events_cv.wait_for(lock, shared.stream_tick, [&] {
                    return shared.stopping || (!shared.events.empty() && shared.events.back().seq > *last);
                });
                if (shared.stopping) return false;
                std::string out;
                for (const auto& e : shared.events)
                    if (e.seq > *last) {
                        out += e.text;
                        *last = e.seq;
                    }
                lock.unlock();
                if (out.empty()) out = ": keep-alive\n\n";
                return sink.write(out.data(), out.size());
            },
            [&shared](bool) {
                std::lock_guard lock(shared.m);
                --shared.streams;
            });
    });
}

}  // namespace ksim
