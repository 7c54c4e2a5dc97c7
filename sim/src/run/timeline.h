#pragma once
// The recorded span of a session, for going back in it: checkpoints of the whole board (Session::snapshot())
// every `interval` of simulated time while the board runs, in a ring bounded in bytes, and the inputs the user
// gave meanwhile (board commands with their cycle, run/commands.h). Going back to a cycle restores the nearest
// checkpoint before it and runs the board on to that cycle, giving the inputs again at their cycles; the board
// is deterministic, so it gets there exactly as it did the first time. Running on from a point in the past gives
// the recorded inputs too. An input given in the past, or a change the timeline cannot give again (a debugger's
// write), starts a new future: what was recorded after that point goes.
//
// While a timeline lives it is the session's on_input; board commands replayed from it are not recorded again.
// A board whose core takes no snapshot (another engine than our own) records nothing: the runs below are then
// the session's own, and there is no going back (recording() is false, why() says so).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "run/commands.h"
#include "run/session.h"
#include "run/snapshot.h"

namespace ksim {

class Timeline {
public:
    struct Config {
        // A checkpoint of the firmware's board is about 12 KB and takes about 1 ms to take: every 100 ms of
        // simulated time that is some 120 KB and a tenth more host time per simulated second, and a step back
        // re-runs at most 100 ms. 64 MiB then hold some nine minutes of simulated time.
        double interval_s = 0.1;               // simulated time between checkpoints
        size_t max_bytes = size_t{64} << 20;   // the checkpoints' bytes at most (the oldest go first)
    };
    // Takes the first checkpoint (the start of the span) at the session's time now, after its start().
    Timeline(Session& session, Config cfg);
    explicit Timeline(Session& session) : Timeline(session, Config{}) {}
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    bool recording() const { return why_.empty(); }
    const std::string& why() const { return why_; }

    // A checkpoint now if the last one before now is `interval` old and none lies ahead. Call it between two
    // slices (the runs below do).
    void note();
    // The board changed in a way the timeline cannot give again (a debugger wrote memory or a register): the
    // future recorded goes, and the next note() or run keeps the change in a checkpoint.
    void changed() { dirty_ = true; }

    // Runs forward as Session::run_until and run_until_cycle do, giving the recorded inputs at their cycles and
    // taking checkpoints on the way; `until.done` and `until.debug` act as there.
    Session::Stop run_until(double seconds, const Session::Until& until = {});
    Session::Stop run_until_cycle(Cycle end, const Session::Until& until = {});
    // One instruction forward, the inputs due first.
    Session::Stop step();

    // Puts the board at cycle `c` of the span: the checkpoint at or before it, then the run to it with the
    // inputs (how that run ended). Nullopt, the board unchanged, when `c` lies before the span or beyond the
    // point reached.
    std::optional<Session::Stop> go_to(Cycle c, const Session::Until& until = {});
    // The same by simulated time: the checkpoint at or before `seconds`, then the run to it. Nullopt, the board
    // unchanged, outside the span.
    std::optional<Session::Stop> go_to_seconds(double seconds);
    // The checkpoint before cycle `c` (strictly), restored with the inputs it holds; false when there is none.
    // `c` itself and the checkpoints after it are kept.
    bool restore_before(Cycle c);
    // Keeps the board as it is now as the one spare checkpoint, which lookups use besides the ring (a point just
    // before where a reverse step goes, so that the next step back is short).
    void keep_spare();

    Cycle begin() const;                     // the first cycle of the span (its oldest checkpoint)
    double begin_seconds() const;
    Cycle reached() const { return reached_; }   // the furthest cycle the board has been at in this span
    double reached_seconds() const { return reached_s_; }
    size_t checkpoints() const { return ring_.size(); }
    size_t bytes() const { return bytes_; }
    size_t inputs() const { return inputs_.size(); }

private:
    struct Checkpoint {
        Cycle at;
        double t;
        uint64_t seq;   // the inputs with a lower sequence number are in it
        bool cut;       // holds a change no input gives: a run that passes its cycle takes the board from it
        BoardSnapshot board;
    };
    struct Input {
        Cycle at;
        double t;
        uint64_t seq;
        Invocation command;
    };

    void record(const Invocation& inv);
    Checkpoint take(bool cut) const;
    void add(Checkpoint c);
    template <class Run> Session::Stop run_events(Run run, auto before_end, const Session::Until& until);
    void keep_change();
    void drop_future();
    void restore(const Checkpoint& c);
    void apply_due();
    const Checkpoint* before(Cycle c, bool or_at) const;
    const Checkpoint* latest(auto fits) const;
    Session::Until with_notes(const Session::Until& until);
    void reach();

    Session& session_;
    Config cfg_;
    std::deque<Checkpoint> ring_;          // by cycle
    std::optional<Checkpoint> spare_;
    std::deque<Input> inputs_;             // by sequence number and cycle
    size_t next_input_ = 0;                // inputs_[0, next_input_) are in the board as it is now
    uint64_t next_seq_ = 0;
    size_t bytes_ = 0;
    bool dirty_ = false;
    bool replaying_ = false;
    std::string why_;   // why nothing is recorded (empty while recording)
    Cycle reached_ = 0;
    double reached_s_ = 0;
};

}  // namespace ksim
