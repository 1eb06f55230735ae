// A loop that steps the running program while nobody else is ready, without the scheduler in
// between, may let the program take further slices inside one step: each slice is charged and
// ends as before, and the program only goes on where the loop would have stepped it again at once.
#pragma once

#include "kernel/machine.h"

namespace tw {

// Whether the running process `pid` may take its next step at once, as the next scheduler step
// would give it: it still holds the processor and nobody else is ready, no lock changed, no
// signal waits for it and no event is due.
[[gnu::always_inline]] inline bool keeps_processor(const Machine& m, Pid pid) {
    const std::optional<Pid> running = m.scheduler.running();
    return running && *running == pid && m.states.active_pid() == pid && m.scheduler.run_queue().empty() &&
           !m.open_descriptions.locks_changed() && m.states.active().pending_signals.empty() && !m.pacing &&
           !m.clock.has_due();
}

struct AloneSteps {
    // The machine whose running program `pid` may go on; null when no such loop runs.
    Machine* machine = nullptr;
    Pid pid = 0;
    // A program no scheduler runs (a driver steps the interpreter by itself): it always goes on.
    bool unscheduled = false;

    // Whether the loop would step `pid` again at once: it keeps the processor, nothing for the
    // scheduler to do is waiting, and its state is there.
    bool may_go_on(Machine& m) const {
        return machine == &m && ((keeps_processor(m, pid) && m.states.state_of(pid) != nullptr) || unscheduled);
    }
};

// The loop in progress on this thread, if any.
inline thread_local AloneSteps alone_steps;

// Sets `alone_steps` for one scope, putting back what was there (a loop inside a program's step
// has its own).
class AloneStepsScope {
public:
    AloneStepsScope(Machine& m, Pid pid) : saved_(alone_steps) { alone_steps = AloneSteps{&m, pid}; }
    // A program stepped by its driver without the scheduler, whose slices all go on.
    struct Unscheduled {};
    AloneStepsScope(Machine& m, Unscheduled) : saved_(alone_steps) { alone_steps = AloneSteps{&m, 0, true}; }
    // No further slices for the scope.
    AloneStepsScope() : saved_(alone_steps) { alone_steps = AloneSteps{}; }
    ~AloneStepsScope() { alone_steps = saved_; }
    AloneStepsScope(const AloneStepsScope&) = delete;
    AloneStepsScope& operator=(const AloneStepsScope&) = delete;

private:
    AloneSteps saved_;
};

}  // namespace tw
