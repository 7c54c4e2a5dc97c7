#include "core/scheduler.h"

#include <algorithm>

namespace ksim {

Scheduler::Event::~Event()
{
    if (sched_) sched_->cancel(*this);
}

Scheduler::~Scheduler()
{
    for (Heap* h : {&wakes_, &quiet_})
        for (Event* e : *h) e->sched_ = nullptr;
    for (Lazy* l : lazy_) l->sched_ = nullptr;
}

Scheduler::Lazy::~Lazy()
{
    if (!sched_) return;
    auto& v = sched_->lazy_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    sched_->lazy_changed();
}

void Scheduler::Lazy::due_at(Cycle t)
{
    if (t == due_) return;
    due_ = t;
    if (!sched_) return;
    if (t < sched_->lazy_due_) {
        sched_->lazy_due_ = t;
        sched_->lazy_first_ = this;
        if (t < sched_->next_any_) sched_->next_any_ = t;
    } else if (sched_->lazy_first_ == this || t == sched_->lazy_due_) {
        sched_->lazy_changed();
    }
}

bool Scheduler::Lazy::advance_to(Cycle t)
{
    const Scheduler* s = sched_;
    if (!s || s->stepping_ != this || t > s->until_) return false;
    if (!s->wakes_.empty() && s->wakes_.front()->when_ < t) return false;
    if (!s->quiet_.empty() && s->quiet_.front()->when_ < t) return false;
    bool after = false;   // joined after this one: due at `t` it comes after this one's piece
    for (const Lazy* l : s->lazy_) {
        if (l == this) after = true;
        else if (l->due_ < t || (l->due_ == t && !after)) return false;
    }
    if (s->clock_) s->clock_->set_now(t);
    return true;
}

void Scheduler::join(Lazy& l)
{
    if (l.sched_) return;
    l.sched_ = this;
    lazy_.push_back(&l);
    lazy_changed();
}

void Scheduler::lazy_changed()
{
    lazy_due_ = kNever;
    lazy_first_ = nullptr;
    for (Lazy* l : lazy_)
        if (l->due_ < lazy_due_) {
            lazy_due_ = l->due_;
            lazy_first_ = l;
        }
    find_next();
}

void Scheduler::sift_up(Heap& h, uint32_t i)
{
    Event* e = h[i];
    while (i > 0) {
        const uint32_t parent = (i - 1) / 2;
        if (!before(e, h[parent])) break;
        place(h, i, h[parent]);
        i = parent;
    }
    place(h, i, e);
}

void Scheduler::sift_down(Heap& h, uint32_t i)
{
    Event* e = h[i];
    const auto n = static_cast<uint32_t>(h.size());
    for (;;) {
        uint32_t c = 2 * i + 1;
        if (c >= n) break;
        if (c + 1 < n && before(h[c + 1], h[c])) ++c;
        if (!before(h[c], e)) break;
        place(h, i, h[c]);
        i = c;
    }
    place(h, i, e);
}

void Scheduler::remove(Event& e)
{
    Heap& h = heap_of(e);
    const uint32_t i = e.index_;
    Event* last = h.back();
    h.pop_back();
    e.sched_ = nullptr;
    if (last != &e) {
        place(h, i, last);
        if (i > 0 && before(last, h[(i - 1) / 2])) sift_up(h, i);
        else sift_down(h, i);
    }
    if (e.when_ <= next_any_) find_next();   // it may have been the earliest
}

void Scheduler::at(Event& e, Cycle when, Wake wake)
{
    if (wake == Wake::Cpu && running_ && current_ == Wake::Quiet && when < resume_) ++late_wakes_;
    if (e.sched_) e.sched_->remove(e);
    insert(e, when, seq_++, wake);
}

void Scheduler::walk_state(StateWalker& w)
{
    if (w.loading()) {
        for (Heap* h : {&wakes_, &quiet_}) {
            for (Event* e : *h) e->sched_ = nullptr;
            h->clear();
        }
        find_next();
    }
    uint64_t seq = seq_;
    if (!w.loading()) {
        std::vector<const Event*> all(wakes_.begin(), wakes_.end());
        all.insert(all.end(), quiet_.begin(), quiet_.end());
        std::sort(all.begin(), all.end(), before);
        ranks_.clear();
        for (const Event* e : all) ranks_.emplace_back(e, ranks_.size());
        std::sort(ranks_.begin(), ranks_.end());
        seq = all.size();
    }
    w("seq", seq);
    if (w.loading()) seq_ = seq;
    w("executed", executed_);
    w("late_wakes", late_wakes_);
}

void Scheduler::walk_event(StateWalker& w, std::string_view name, Event& e)
{
    bool pending = e.sched_ == this;
    Cycle when = pending ? e.when_ : 0;
    uint64_t seq = 0;
    if (pending && !w.loading()) {
        const auto it = std::lower_bound(ranks_.begin(), ranks_.end(), std::pair<const Event*, uint64_t>(&e, 0));
        if (it == ranks_.end() || it->first != &e) throw StateError(std::string(name) + ": an event pending since the scheduler was saved");
        seq = it->second;
    }
    Wake wake = pending ? e.wake_ : Wake::Quiet;
    w.section(name, [&] {
        w("pending", pending);
        w("when", when);
        w("seq", seq);
        w("wake", wake);
    });
    if (!w.loading()) return;
    if (e.sched_) e.sched_->remove(e);
    if (!pending) return;
    if (wake != Wake::Quiet && wake != Wake::Cpu) throw StateError(std::string(name) + ": no such kind of event");
    if (seq >= seq_) throw StateError(std::string(name) + ": an event the scheduler had not yet numbered");
    insert(e, when, seq, wake);
}

void Scheduler::cancel(Event& e)
{
    if (e.sched_ == this) remove(e);
}

void Scheduler::run_until(Cycle until)
{
    const Cycle resume = clock_ ? clock_->now() : until;
    const bool outer = !running_;
    if (outer) {
        running_ = true;
        resume_ = resume;
    }
    const Cycle until_before = until_;
    until_ = until;
    bool ran = false;
    for (;;) {
        const Cycle next = next_any_;
        if (next > until) break;
        if (lazy_due_ == next) {   // the earliest lazy work first (it may schedule events: look again)
            Lazy* l = lazy_first_;
            if (clock_) clock_->set_now(l->due_);
            ran = true;
            current_ = Wake::Quiet;
            const Lazy* stepping = stepping_;
            stepping_ = l;
            l->step_(l->owner_);
            stepping_ = stepping;
            continue;
        }
        // Due at `next`, the earliest is an event's: one of the heaps holds it.
        Event* e = wakes_.empty()                           ? quiet_.front()
                   : quiet_.empty()                         ? wakes_.front()
                   : before(quiet_.front(), wakes_.front()) ? quiet_.front()
                                                            : wakes_.front();
        remove(*e);
        ++executed_;
        const Cycle when = e->when_;
        if (clock_) clock_->set_now(when);
        ran = true;
        current_ = e->wake_;
        e->action_(e->owner_, when);   // may schedule the event again, or destroy it
    }
    if (clock_ && ran) clock_->set_now(std::max(resume, clock_->now()));
    until_ = until_before;
    if (outer) running_ = false;
}

}  // namespace ksim
