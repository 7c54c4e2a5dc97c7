// The GDB server against a scripted target, over a real loopback connection.
#include "debug/gdb_server.h"
#include "debug/target_xml.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <thread>

namespace ksim::debug {
namespace {

using Kind = RspEvent::Kind;

// Registers, 256 bytes of RAM at 0x20000000 and the first 32 KiB of flash (two sectors); a continue runs
// `slices_to_stop` slices, then stops with `next_stop`.
class FakeTarget : public DebugTarget {
public:
    FakeTarget() { regs.fill(0); regs[15] = 0x0800'0100; }
    std::optional<uint64_t> read_register(unsigned n) override
    {
        if (n >= regs.size()) return std::nullopt;
        return regs[n];
    }
    bool write_register(unsigned n, uint64_t v) override
    {
        if (n >= regs.size()) return false;
        regs[n] = v;
        return true;
    }
    bool read_memory(uint32_t addr, std::span<uint8_t> out) override
    {
        if (addr < kRam || addr - kRam + out.size() > ram.size()) return false;
        std::copy_n(ram.begin() + (addr - kRam), out.size(), out.begin());
        return true;
    }
    bool write_memory(uint32_t addr, std::span<const uint8_t> in) override
    {
        if (addr < kRam || addr - kRam + in.size() > ram.size()) return false;
        std::copy(in.begin(), in.end(), ram.begin() + (addr - kRam));
        return true;
    }
    bool erase_flash(uint32_t addr, uint32_t len) override
    {
        if (addr < kFlash || addr - kFlash + len > flash.size()) return false;
        std::fill_n(flash.begin() + (addr - kFlash), len, 0xFF);
        erases.emplace_back(addr, len);
        return true;
    }
    bool write_flash(uint32_t addr, std::span<const uint8_t> in) override
    {
        if (addr < kFlash || addr - kFlash + in.size() > flash.size()) return false;
        std::copy(in.begin(), in.end(), flash.begin() + (addr - kFlash));
        return true;
    }
    void flash_done() override { ++flash_done_calls; }
    bool set_breakpoint(uint32_t addr, bool insert) override
    {
        if (insert) breaks.insert(addr);
        else breaks.erase(addr);
        return true;
    }
    bool set_watchpoint(WatchKind kind, uint32_t addr, uint32_t len, bool insert) override
    {
        if (len == 0 || len > 4) return false;
        if (insert) watches[addr] = kind;
        else watches.erase(addr);
        return true;
    }
    void interrupt() override { interrupted = true; }
    bool reversible() const override { return can_reverse; }
    std::optional<StopEvent> resume(Resume how) override
    {
        ++slices;
        resumes.push_back(how);
        if (interrupted.exchange(false)) return StopEvent::signalled(Signal::Int);
        if (how == Resume::ReverseStep || how == Resume::ReverseContinue) {
            if (regs[15] <= kHistoryStart) {
                StopEvent e = StopEvent::signalled(Signal::Trap);
                e.cause = StopEvent::Cause::HistoryBegin;
                return e;
            }
            regs[15] -= how == Resume::ReverseStep ? 2 : 0x10;
            return how == Resume::ReverseStep ? StopEvent::signalled(Signal::Trap) : next_stop;
        }
        if (how == Resume::Step) {
            regs[15] += 2;
            return StopEvent::signalled(Signal::Trap);
        }
        if (slices_to_stop == 0) return std::nullopt;   // runs until interrupted
        if (--slices_to_stop > 0) return std::nullopt;
        return next_stop;
    }
    StopEvent stop_reason() const override { return StopEvent::signalled(Signal::Trap); }
    MonitorReply monitor(std::string_view cmd) override
    {
        using R = MonitorReply::Result;
        if (cmd == "time") return {R::Done, "0.5 s"};
        if (cmd == "fail") return {R::Failed, "it went wrong"};
        return {R::Unknown, "unknown command '" + std::string(cmd) + "'"};
    }
    void detach() override
    {
        detached = true;
        breaks.clear();
        watches.clear();
    }

    static constexpr uint32_t kRam = 0x2000'0000, kFlash = 0x0800'0000;
    static constexpr uint32_t kHistoryStart = 0x0800'00F0;   // a reverse run stops here: nothing recorded before
    bool can_reverse = true;
    std::vector<Resume> resumes;
    std::array<uint64_t, 40> regs{};
    std::array<uint8_t, 256> ram{};
    std::vector<uint8_t> flash = std::vector<uint8_t>(0x8000, 0);
    std::vector<std::pair<uint32_t, uint32_t>> erases;
    int flash_done_calls = 0;
    std::set<uint32_t> breaks;
    std::map<uint32_t, WatchKind> watches;
    int slices_to_stop = 1;
    std::atomic<int> slices = 0;
    std::atomic<bool> interrupted = false;
    StopEvent next_stop = StopEvent::signalled(Signal::Trap);
    bool detached = false;
};

// A debugger's end of the connection: packets out, replies in, acks as the mode says.
class Client {
public:
    explicit Client(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(); }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void raw(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Next packet from the server (acked in ack mode); "<closed>" if the connection ended, "<timeout>".
    std::string packet()
    {
        std::vector<RspEvent> ev;
        while (true) {
            while (!pending_.empty()) {
                RspEvent e = std::move(pending_.front());
                pending_.erase(pending_.begin());
                if (e.kind == Kind::Ack) ++acks;
                if (e.kind == Kind::Nack) ++nacks;
                if (e.kind != Kind::Packet) continue;
                if (ack) raw("+");
                return e.payload;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return "<timeout>";
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "<closed>";
            reader_.feed(std::string_view(buf, size_t(n)), pending_);
        }
    }
    std::string ask(const std::string& payload)
    {
        raw(frame(payload));
        return packet();
    }
    bool connected = false;
    bool ack = true;
    int acks = 0, nacks = 0;

private:
    int fd_ = -1;
    RspReader reader_{1 << 20};
    std::vector<RspEvent> pending_;
};

struct Session {
    Session() : server(target, 0, [this](std::string_view l) { std::lock_guard g(m); log.emplace_back(l); })
    {
        thread = std::thread([this] { outcome = server.serve(); });
    }
    ~Session()
    {
        if (thread.joinable()) thread.join();
    }
    GdbServer::Outcome finish()
    {
        thread.join();
        return outcome;
    }
    bool logged(std::string_view what)
    {
        std::lock_guard g(m);
        for (const auto& l : log)
            if (l.find(what) != std::string::npos) return true;
        return false;
    }
    FakeTarget target;
    std::mutex m;
    std::vector<std::string> log;
    GdbServer server;
    GdbServer::Outcome outcome{};
    std::thread thread;
};

TEST(GdbServer, AnswersTheQueriesGdbStartsWith)
{
    Session s;
    Client c(s.server.port());
    ASSERT_TRUE(c.connected);
    const std::string sup = c.ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
    for (const char* f : {"PacketSize=4000", "qXfer:features:read+", "qXfer:memory-map:read+", "QStartNoAckMode+"})
        EXPECT_NE(sup.find(f), std::string::npos) << f;
    EXPECT_GE(c.acks, 1);
    EXPECT_EQ(c.ask("QStartNoAckMode"), "OK");
    c.ack = false;

    // The target description read in small pieces is the whole document.
    std::string xml;
    for (int i = 0; i < 1000; ++i) {
        char q[64];
        std::snprintf(q, sizeof q, "qXfer:features:read:target.xml:%zx,40", xml.size());
        const std::string r = c.ask(q);
        ASSERT_FALSE(r.empty());
        ASSERT_TRUE(r[0] == 'l' || r[0] == 'm') << r;
        ASSERT_LE(r.size(), 1u + 0x40);
        xml += r.substr(1);
        if (r[0] == 'l') break;
    }
    EXPECT_EQ(xml, target_xml());
    EXPECT_EQ(c.ask("qXfer:features:read:other.xml:0,100"), "E00");
    EXPECT_EQ(c.ask("qXfer:memory-map:read::0,3000"), "l" + memory_map_xml());
    EXPECT_EQ(c.ask("?").substr(0, 3), "T05");
    EXPECT_EQ(c.ask("qAttached"), "1");
    EXPECT_EQ(c.ask("vCont?"), "vCont;c;C;s;S");
    EXPECT_EQ(c.ask("qSomethingNew"), "");   // unsupported: the empty reply
    EXPECT_EQ(c.ask("D"), "OK");
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Detached);
    EXPECT_TRUE(s.target.detached);
}

TEST(GdbServer, ReadsAndWritesRegistersAndMemory)
{
    Session s;
    Client c(s.server.port());
    s.target.regs[0] = 0x11223344;
    s.target.regs[17] = 0x3ff0'0000'0000'0000ull;   // d0 = 1.0
    const std::string g = c.ask("g");
    size_t bytes = 0;
    for (const auto& r : registers()) bytes += r.bits / 8;
    ASSERT_EQ(g.size(), 2 * bytes);
    EXPECT_EQ(g.substr(0, 8), "44332211");
    EXPECT_EQ(g.substr(15 * 8, 8), "00010008");                   // pc
    EXPECT_EQ(g.substr(17 * 8, 16), "000000000000f03f");         // d0 after r0-r15 and xpsr
    EXPECT_EQ(c.ask("p11"), "000000000000f03f");
    EXPECT_EQ(c.ask("P0=78563412"), "OK");
    EXPECT_EQ(s.target.regs[0], 0x12345678u);
    EXPECT_EQ(c.ask("p48"), "E01");                               // beyond the description
    EXPECT_EQ(c.ask("P0=7856"), "E01");                           // too short for the register

    EXPECT_EQ(c.ask("M20000010,4:deadbeef"), "OK");
    EXPECT_EQ(c.ask("m20000010,4"), "deadbeef");
    EXPECT_EQ(c.ask("X20000014,3:a}\x03#"), "E01");             // length does not match the data
    EXPECT_EQ(c.ask("X20000014,4:#}$*"), "OK");                  // binary: every byte the framing escapes
    EXPECT_EQ(c.ask("m20000014,4"), "237d242a");
    EXPECT_EQ(c.ask("m10000000,4"), "E01");                       // nothing mapped there
    EXPECT_EQ(c.ask("m20000000"), "E01");                         // malformed
    EXPECT_EQ(c.ask("Mzz,1:00"), "E01");
    EXPECT_EQ(c.ask("k"), "<closed>");
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Killed);
}

TEST(GdbServer, BreakpointsWatchpointsAndStopReplies)
{
    Session s;
    Client c(s.server.port());
    EXPECT_EQ(c.ask("Z1,8000200,2"), "OK");
    EXPECT_EQ(c.ask("Z0,8000300,2"), "OK");
    EXPECT_EQ(s.target.breaks, (std::set<uint32_t>{0x0800'0200, 0x0800'0300}));
    EXPECT_EQ(c.ask("z0,8000300,2"), "OK");
    EXPECT_EQ(s.target.breaks, (std::set<uint32_t>{0x0800'0200}));
    EXPECT_EQ(c.ask("Z2,20000010,4"), "OK");
    EXPECT_EQ(c.ask("Z3,20000020,4"), "OK");
    EXPECT_EQ(c.ask("Z4,20000030,4"), "OK");
    EXPECT_EQ(c.ask("Z2,20000040,8"), "E01");   // the target refuses
    EXPECT_EQ(c.ask("Z9,20000040,4"), "");      // no such kind
    EXPECT_EQ(c.ask("Z2,fffffffe,4"), "E01");   // past the top of the address space: it would wrap to 0
    EXPECT_EQ(c.ask("Z4,ffffffff,1"), "OK");    // the last byte
    EXPECT_EQ(c.ask("z4,ffffffff,1"), "OK");
    EXPECT_EQ(s.target.watches.size(), 3u);
    EXPECT_EQ(s.target.watches[0x2000'0020], WatchKind::Read);

    s.target.next_stop = StopEvent::signalled(Signal::Trap);
    s.target.next_stop.cause = StopEvent::Cause::Watchpoint;
    s.target.next_stop.watch = WatchKind::Access;
    s.target.next_stop.watch_addr = 0x2000'0030;
    s.target.slices_to_stop = 3;
    const std::string stop = c.ask("c");
    EXPECT_EQ(stop.substr(0, 22), "T05awatch:20000030;0d:");
    EXPECT_NE(stop.find(";0f:00010008;"), std::string::npos);
    EXPECT_EQ(s.target.slices, 3);

    s.target.next_stop = StopEvent::signalled(Signal::Segv);
    s.target.slices_to_stop = 1;
    EXPECT_EQ(c.ask("vCont;c").substr(0, 3), "T0b");
    EXPECT_EQ(c.ask("vCont;s:1;c").substr(0, 3), "T05");
    EXPECT_EQ(s.target.regs[15], 0x0800'0102u);

    s.target.next_stop = StopEvent::exited(0);
    s.target.slices_to_stop = 2;
    EXPECT_EQ(c.ask("C0b"), "W00");
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Exited);
}

// bs and bc go back a step and to the last hit, announced in qSupported; at the start of the record the stop says
// so as gdb expects (replaylog:begin). A target that cannot go back neither announces them nor takes them.
TEST(GdbServer, ReverseStepAndContinue)
{
    {
        Session s;
        Client c(s.server.port());
        const std::string sup = c.ask("qSupported:multiprocess+;swbreak+;hwbreak+");
        EXPECT_NE(sup.find(";ReverseStep+"), std::string::npos) << sup;
        EXPECT_NE(sup.find(";ReverseContinue+"), std::string::npos) << sup;
        EXPECT_EQ(c.ask("bs").substr(0, 3), "T05");
        EXPECT_EQ(s.target.regs[15], 0x0800'00FEu);
        s.target.next_stop = StopEvent::signalled(Signal::Trap);
        s.target.next_stop.cause = StopEvent::Cause::Watchpoint;
        s.target.next_stop.watch = WatchKind::Write;
        s.target.next_stop.watch_addr = 0x2000'0010;
        const std::string back = c.ask("bc");
        EXPECT_EQ(back.substr(0, 21), "T05watch:20000010;0d:") << back;
        EXPECT_NE(back.find(";0f:ee000008;"), std::string::npos) << back;   // the pc as it is there
        const std::string start = c.ask("bs");
        EXPECT_EQ(start.substr(0, 20), "T05replaylog:begin;0") << start;
        EXPECT_EQ(c.ask("bc").substr(0, 19), "T05replaylog:begin;");
        EXPECT_EQ(c.ask("bx"), "");   // no such packet
        EXPECT_EQ(s.target.resumes, (std::vector<Resume>{Resume::ReverseStep, Resume::ReverseContinue,
                                                         Resume::ReverseStep, Resume::ReverseContinue}));
        EXPECT_EQ(c.ask("D"), "OK");
    }
    Session s;
    s.target.can_reverse = false;
    Client c(s.server.port());
    EXPECT_EQ(c.ask("qSupported:hwbreak+").find("Reverse"), std::string::npos);
    EXPECT_EQ(c.ask("bs"), "");
    EXPECT_EQ(c.ask("bc"), "");
    EXPECT_TRUE(s.target.resumes.empty());
    EXPECT_EQ(s.target.regs[15], 0x0800'0100u);
    EXPECT_EQ(c.ask("D"), "OK");
}

// gdb numbers its watchpoints write 2, read 3, access 4, and names them watch, rwatch, awatch in a stop reply;
// the core's kinds are numbered otherwise.
TEST(GdbServer, WatchpointKindsKeepGdbsNumbering)
{
    struct Case {
        const char* insert;
        const char* remove;
        uint32_t addr;
        WatchKind kind;
        const char* reply;
    };
    const Case cases[] = {
        {"Z2,20000040,4", "z2,20000040,4", 0x2000'0040, WatchKind::Write, "T05watch:20000040;"},
        {"Z3,20000050,4", "z3,20000050,4", 0x2000'0050, WatchKind::Read, "T05rwatch:20000050;"},
        {"Z4,20000060,4", "z4,20000060,4", 0x2000'0060, WatchKind::Access, "T05awatch:20000060;"},
    };
    Session s;
    Client c(s.server.port());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.insert);
        EXPECT_EQ(c.ask(k.insert), "OK");
        ASSERT_EQ(s.target.watches.count(k.addr), 1u);
        EXPECT_EQ(s.target.watches[k.addr], k.kind);

        s.target.next_stop = StopEvent::signalled(Signal::Trap);
        s.target.next_stop.cause = StopEvent::Cause::Watchpoint;
        s.target.next_stop.watch = k.kind;
        s.target.next_stop.watch_addr = k.addr;
        s.target.slices_to_stop = 1;
        const std::string stop = c.ask("c");
        EXPECT_EQ(stop.substr(0, std::strlen(k.reply)), k.reply) << stop;

        EXPECT_EQ(c.ask(k.remove), "OK");
        EXPECT_EQ(s.target.watches.count(k.addr), 0u);
    }
    EXPECT_EQ(c.ask("k"), "<closed>");
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Killed);
}

TEST(GdbServer, CtrlCStopsARunningTarget)
{
    Session s;
    Client c(s.server.port());
    s.target.slices_to_stop = 0;   // runs for ever
    c.raw(frame("c"));
    while (s.target.slices < 100) std::this_thread::yield();
    c.raw("\x03");
    const std::string stop = c.packet();
    EXPECT_EQ(stop.substr(0, 3), "T02");
    EXPECT_EQ(c.ask("m20000000,1"), "00");   // halted and answering again
    EXPECT_EQ(c.ask("D"), "OK");
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Detached);
}

TEST(GdbServer, BadPacketsLostConnectionsAndSecondClients)
{
    Session s;
    Client c(s.server.port());
    c.raw("$g#00");                          // bad checksum: nacked, nothing else
    c.raw(frame(std::string(GdbServer::kPacketSize + 10, 'M')));
    EXPECT_EQ(c.ask("qRcmd," + to_hex(std::string_view("time"))), "O" + to_hex(std::string_view("0.5 s\n")));
    EXPECT_EQ(c.packet(), "OK");
    EXPECT_EQ(c.nacks, 2);
    EXPECT_TRUE(s.logged("bad checksum"));
    EXPECT_TRUE(s.logged("longer than"));
    // A command the board does not know is answered with the text that says so and OK (an error would make gdb
    // report a protocol error besides); one that failed is an error.
    EXPECT_EQ(c.ask("qRcmd," + to_hex(std::string_view("bogus"))), "O" + to_hex(std::string_view("unknown command 'bogus'\n")));
    EXPECT_EQ(c.packet(), "OK");
    EXPECT_EQ(c.ask("qRcmd," + to_hex(std::string_view("fail"))), "O" + to_hex(std::string_view("it went wrong\n")));
    EXPECT_EQ(c.packet(), "E01");
    EXPECT_EQ(c.ask("qRcmd,zz"), "E01");

    // A nack makes the server send its last reply again.
    c.raw("-");
    EXPECT_EQ(c.packet(), "E01");

    // A second debugger's packets are answered with the reason, then the connection closes.
    Client second(s.server.port());
    second.raw("+");
    EXPECT_EQ(second.ask("qSupported:xmlRegisters=arm"), "E.busy: a debugger is attached already (one at a time)");
    EXPECT_EQ(second.ask("vMustReplyEmpty"), "E.busy: a debugger is attached already (one at a time)");
    EXPECT_EQ(second.ask("qfThreadInfo"), "l");   // no threads, rather than an error lldb would ask again on
    EXPECT_EQ(second.packet(), "<closed>");        // once it falls silent
    EXPECT_TRUE(s.logged("one debugger at a time"));
    EXPECT_EQ(c.ask("m20000000,2"), "0000");   // the first one still works

    s.target.breaks.insert(0x0800'0000);
    c.close();
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Lost);
    EXPECT_TRUE(s.target.detached);
    EXPECT_TRUE(s.target.breaks.empty());
    EXPECT_TRUE(s.logged("connection lost"));
}

TEST(GdbServer, LosingTheDebuggerWhileTheTargetRunsDetachesIt)
{
    Session s;
    Client c(s.server.port());
    EXPECT_EQ(c.ask("Z1,8000200,2"), "OK");
    s.target.slices_to_stop = 0;   // runs until stopped
    c.raw(frame("c"));
    while (s.target.slices < 10) std::this_thread::yield();
    Client second(s.server.port());   // refused while the first one's target runs
    EXPECT_EQ(second.ask("QStartNoAckMode"), "E.busy: a debugger is attached already (one at a time)");
    EXPECT_EQ(second.packet(), "<closed>");
    c.close();
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Lost);
    EXPECT_TRUE(s.target.detached);
    EXPECT_TRUE(s.target.breaks.empty());
    EXPECT_TRUE(s.logged("one debugger at a time"));
}

// Several items in one read, as a client with Nagle on sends them: each is handled in turn, and a Ctrl-C behind
// the packet that resumed the target stops that run.
TEST(GdbServer, HandlesEveryItemOfARead)
{
    struct Case {
        const char* name;
        std::string bytes;
        int slices_to_stop;                // 0: runs until interrupted
        std::vector<std::string> replies;  // each reply starts so
        uint64_t pc;
    };
    const Case cases[] = {
        {"continue, then Ctrl-C", frame("c") + "\x03", 0, {"T02"}, 0x0800'0100},
        {"vCont continue, then Ctrl-C", frame("vCont;c") + "\x03", 0, {"T02"}, 0x0800'0100},
        {"two steps", frame("s") + frame("s"), 1, {"T05", "T05"}, 0x0800'0104},
        {"a packet after continue", frame("c") + frame("m20000000,1"), 2, {"T05", "00"}, 0x0800'0100},
        {"step, then continue", frame("s") + frame("c"), 3, {"T05", "T05"}, 0x0800'0102},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Session s;
        s.target.slices_to_stop = k.slices_to_stop;
        Client c(s.server.port());
        c.raw(k.bytes);
        for (const auto& want : k.replies) EXPECT_EQ(c.packet().substr(0, want.size()), want);
        EXPECT_EQ(s.target.regs[15], k.pc);
        c.close();   // ends a run that was not stopped
        EXPECT_EQ(s.finish(), GdbServer::Outcome::Lost);
    }
}

// What a web page can make a browser send to the port (an HTTP request with packets in its body) is refused
// before any of it is handled, and the server goes on listening for a debugger.
TEST(GdbServer, RefusesAConnectionThatDoesNotSpeakTheProtocol)
{
    const std::string body = frame("M20000000,4:deadbeef") + frame("qRcmd," + to_hex(std::string_view("time"))) + frame("D");
    const struct {
        std::string request;
        const char* logged;
    } cases[] = {
        {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body,
         "does not speak the GDB remote protocol (it began \"POST / HTTP/1.1\")"},
        {"GET /" + body + " HTTP/1.1\r\n\r\n", "(it began \"GET /$M20000000,4:deadbeef#"},
        {std::string("\x16\x03\x01\x02\x00", 5) + body, "(it began \"\\x16\\x03\\x01\\x02\\x00$M2"},
    };
    Session s;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.logged);
        Client web(s.server.port());
        ASSERT_TRUE(web.connected);
        web.raw(k.request);
        EXPECT_EQ(web.packet(), "<closed>");
        EXPECT_TRUE(s.logged(k.logged));
    }
    Client c(s.server.port());
    ASSERT_TRUE(c.connected);
    EXPECT_EQ(c.ask("m20000000,4"), "00000000");   // nothing was written
    EXPECT_EQ(c.ask("D"), "OK");
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Detached);
}

// lldb asks for the region around an address on every expression; the gaps between regions are told with
// their extent and no permissions.
TEST(GdbServer, TellsTheMemoryRegionAroundAnAddress)
{
    const std::pair<const char*, const char*> cases[] = {
        {"0", "start:0;size:10000;permissions:rx;"},   // the boot alias of flash
        {"8000100", "start:8000000;size:10000;permissions:rx;"},   // the four 16 KiB sectors
        {"8010000", "start:8010000;size:10000;permissions:rx;"},
        {"80fffff", "start:8020000;size:e0000;permissions:rx;"},
        {"10000000", "start:10000000;size:10000;permissions:rw;"},
        {"20001000", "start:20000000;size:20000;permissions:rw;"},
        {"40000824", "start:40000000;size:20000000;permissions:rw;"},
        {"e000ed04", "start:e0000000;size:100000;permissions:rw;"},
        {"fffffff8", "start:e0100000;size:1ff00000;"},   // an exception return value, no address
        {"100000", "start:100000;size:7f00000;"},   // nothing mapped from here to flash
        {"30000000", "start:20020000;size:1ffe0000;"},
        {"60000000", "start:60000000;size:80000000;"},
        {"100000000", "E01"},
        {"zz", "E01"},
    };
    Session s;
    Client c(s.server.port());
    for (const auto& [addr, reply] : cases) EXPECT_EQ(c.ask(std::string("qMemoryRegionInfo:") + addr), reply) << addr;
    EXPECT_EQ(c.ask("D"), "OK");
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Detached);
}

// gdb's `load` into flash: whole sectors erased, the bytes written (binary, escaped), then done.
TEST(GdbServer, ProgramsFlashAsGdbsLoadDoes)
{
    Session s;
    Client c(s.server.port());
    const std::pair<std::string, const char*> refused[] = {
        {"vFlashErase:8002000,4000", "E01"},    // not on a sector's start
        {"vFlashErase:8000000,2000", "E01"},    // ends inside a sector
        {"vFlashErase:80f0000,10000", "E01"},   // inside a 128 KiB sector
        {"vFlashErase:20000000,4000", "E01"},   // RAM
        {"vFlashErase:8000000", "E01"},
        {"vFlashWrite:20000000:ab", "E.memtype"},
        {"vFlashWrite:80ffffff:ab", "E.memtype"},   // runs past the end of flash
        {"vFlashWrite:zz:ab", "E01"},
    };
    for (const auto& [packet, reply] : refused) EXPECT_EQ(c.ask(packet), reply) << packet;
    EXPECT_TRUE(s.target.erases.empty());

    EXPECT_EQ(c.ask("vFlashErase:8000000,8000"), "OK");   // two 16 KiB sectors
    EXPECT_EQ(s.target.erases, (std::vector<std::pair<uint32_t, uint32_t>>{{0x0800'0000, 0x8000}}));
    EXPECT_EQ(std::count(s.target.flash.begin(), s.target.flash.end(), 0xFF), 0x8000);
    const std::string bytes = std::string("\x01$#}*\x03", 6);
    EXPECT_EQ(c.ask("vFlashWrite:8000010:" + bytes), "OK");
    EXPECT_EQ(std::string(s.target.flash.begin() + 0x10, s.target.flash.begin() + 0x16), bytes);
    EXPECT_EQ(s.target.flash[0x16], 0xFF);
    EXPECT_EQ(c.ask("vFlashDone"), "OK");
    EXPECT_EQ(s.target.flash_done_calls, 1);
    EXPECT_TRUE(s.logged("flash programmed (6 bytes)"));
    EXPECT_EQ(c.ask("D"), "OK");
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Detached);
}

TEST(GdbServer, RefusesAPortInUse)
{
    FakeTarget t;
    GdbServer first(t, 0, [](std::string_view) {});
    EXPECT_THROW(GdbServer(t, first.port(), [](std::string_view) {}), std::runtime_error);
}

}  // namespace
}  // namespace ksim::debug
