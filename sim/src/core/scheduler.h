#pragma once
// Timed events of the peripheral models, in core cycles.
#include <cstdint>
#include <limits>
#include <vector>

#include "core/clock.h"
#include "util/state.h"

namespace ksim {

// Whether an event can change what the CPU sees (an interrupt request, directly or through what it starts).
// The CPU runs up to the next waking event; quiet events are run in time order before any peripheral access
// and before the next waking event, which is indistinguishable to the firmware.
enum class Wake : uint8_t { Quiet, Cpu };

class Scheduler {
public:
    static constexpr Cycle kNever = std::numeric_limits<Cycle>::max();

    // An event its owner keeps, one for each thing the owner can have pending: scheduling it allocates
    // nothing, and the scheduler holds it once (moving it in time moves that one entry). The action is a
    // plain function of the owner, called with the event's time. An event that goes away while pending is
    // cancelled.
    class Event {
    public:
        using Action = void (*)(void* owner, Cycle when);
        Event(void* owner, Action action) : owner_(owner), action_(action) {}
        ~Event();
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;

        bool pending() const { return sched_ != nullptr; }
        Cycle when() const { return when_; }   // while pending

    private:
        friend class Scheduler;
        void* owner_;
        Action action_;
        Scheduler* sched_ = nullptr;   // while pending
        Cycle when_ = 0;
        uint64_t seq_ = 0;
        uint32_t index_ = 0;           // place in its heap
        Wake wake_ = Wake::Quiet;
    };
    // An event whose action is a member function of its owner: Scheduler::Event ev{Scheduler::member<&Owner::fn>(this)}.
    template <auto Method, class Owner>
    static Event member(Owner* owner)
    {
        return Event(owner, [](void* o, Cycle when) { (static_cast<Owner*>(o)->*Method)(when); });
    }

    // What a model works out only when it is looked at: its next piece of lazy work is due at a time (kNever:
    // none), and the scheduler has it done in time order with the events -- before an event at or after that
    // time runs, and before run_until() returns -- so that nothing can tell it was not done at its time. A
    // piece of lazy work is not an event: it wakes nothing, and the CPU does not stop for it.
    class Lazy {
    public:
        using Step = void (*)(void* owner);   // does the piece due now (the bound clock shows its time)
        Lazy(void* owner, Step step) : owner_(owner), step_(step) {}
        ~Lazy();
        Lazy(const Lazy&) = delete;
        Lazy& operator=(const Lazy&) = delete;
        // When the next piece is due; after a step it must be later than the piece just done, or as late with
        // less left to do.
        void due_at(Cycle t);
        Cycle due() const { return due_; }
        // From inside its step: whether the owner's next piece, due at `t`, comes next in this run -- no event and
        // no other lazy work before it, and the run reaches it. If so the bound clock shows `t` and the step does
        // that piece at once, as the scheduler would have had it done next.
        bool advance_to(Cycle t);

    private:
        friend class Scheduler;
        void* owner_;
        Step step_;
        Scheduler* sched_ = nullptr;
        Cycle due_ = kNever;
    };
    // Lazy work joins the scheduler for the lifetime of `l` (ties: in the order joined, before events).
    void join(Lazy& l);

    Scheduler() = default;
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // While an event runs, the bound clock shows the event's own time (the CPU may have run past it, up to the
    // end of its current block); afterwards it is restored.
    void bind_clock(Clock& clock) { clock_ = &clock; }
    // Schedules `e` at `when`; a pending event moves there, behind the events already due at that time (as a
    // new one would be).
    void at(Event& e, Cycle when, Wake wake);
    void cancel(Event& e);   // no effect for an event not pending
    // Runs every event due at or before `until`, in time order, ties in scheduling order.
    // Events scheduled while running are run too when due.
    void run_until(Cycle until);
    // Time of the earliest waking event, kNever if none.
    Cycle next_wake() const { return wakes_.empty() ? kNever : wakes_.front()->when_; }
    // Time of the earliest event or piece of lazy work, kNever if none.
    Cycle next_any() const { return next_any_; }
    bool empty() const { return wakes_.empty() && quiet_.empty() && lazy_due_ == kNever; }
    uint64_t executed() const { return executed_; }
    // A snapshot of the board: the scheduler's own counters (loading one drops every pending event; the models
    // then load theirs), and each event as its owner declares it -- whether it is pending, when, in which order
    // among the events of its time, and whether it wakes the CPU -- never as a pointer. The order is saved as
    // the event's rank among those pending, so that two boards in one state save one snapshot whatever
    // numbers their pasts gave the events.
    void walk_state(StateWalker& w);
    void walk_event(StateWalker& w, std::string_view name, Event& e);

    // Waking events that a quiet event scheduled for a time the CPU had already passed: a model posted a
    // chain that leads to an interrupt through a quiet event. Always 0 when the models are right.
    uint64_t late_wakes() const { return late_wakes_; }

private:
    using Heap = std::vector<Event*>;   // min-heap by (when, seq)
    static bool before(const Event* a, const Event* b)
    {
        return a->when_ != b->when_ ? a->when_ < b->when_ : a->seq_ < b->seq_;
    }
    Heap& heap_of(const Event& e) { return e.wake_ == Wake::Cpu ? wakes_ : quiet_; }
    void place(Heap& h, uint32_t i, Event* e)
    {
        h[i] = e;
        e->index_ = i;
    }
    void sift_up(Heap& h, uint32_t i);
    void sift_down(Heap& h, uint32_t i);
    void remove(Event& e);
    void insert(Event& e, Cycle when, uint64_t seq, Wake wake)   // e not pending
    {
        e.when_ = when;
        e.seq_ = seq;
        e.wake_ = wake;
        e.sched_ = this;
        Heap& h = heap_of(e);
        h.push_back(&e);
        e.index_ = static_cast<uint32_t>(h.size() - 1);
        sift_up(h, e.index_);
        if (when < next_any_) next_any_ = when;
    }
    void lazy_changed();
    void find_next()   // next_any_ anew
    {
        const Cycle q = quiet_.empty() ? kNever : quiet_.front()->when_;
        const Cycle e = q < next_wake() ? q : next_wake();
        next_any_ = e < lazy_due_ ? e : lazy_due_;
    }

    Heap wakes_, quiet_;
    std::vector<Lazy*> lazy_;   // in the order joined
    Cycle lazy_due_ = kNever;   // the earliest of theirs
    Cycle next_any_ = kNever;   // the earliest event or piece of lazy work, kept as they change
    Lazy* lazy_first_ = nullptr;   // whose it is (the first joined of those due then)
    uint64_t seq_ = 0;
    uint64_t executed_ = 0;
    Clock* clock_ = nullptr;
    Cycle resume_ = 0;        // the CPU's own time while events run
    Cycle until_ = 0;         // the end of the run under way
    const Lazy* stepping_ = nullptr;   // whose lazy work is under way
    bool running_ = false;
    Wake current_ = Wake::Cpu;   // kind of the event running now
    uint64_t late_wakes_ = 0;
    std::vector<std::pair<const Event*, uint64_t>> ranks_;   // while a snapshot is saved: each pending event's rank
};

}  // namespace ksim
