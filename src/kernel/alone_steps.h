// A loop that steps the running program while nobody else is ready, without the scheduler in
// between, may let the program take further slices inside one step: each slice is charged and
// ends as before, and the program only goes on where the loop would have stepped it again at once.
#pragma once

#include "kernel/scheduler.h"

namespace tw {

struct Machine;

struct AloneSteps {
    // The machine whose running program `pid` may go on; null when no such loop runs.
    Machine* machine = nullptr;
    Pid pid = 0;
    // Whether the loop would step `pid` again at once: it keeps the processor and nothing for the
    // scheduler to do is waiting.
    bool (*keeps_processor)(Machine&, Pid) = nullptr;

    bool may_go_on(Machine& m) const { return machine == &m && keeps_processor(m, pid); }
};

// The loop in progress on this thread, if any.
inline thread_local AloneSteps alone_steps;

// Sets `alone_steps` for one scope, putting back what was there (a loop inside a program's step
// has its own).
class AloneStepsScope {
public:
    AloneStepsScope(Machine& m, Pid pid, bool (*keeps)(Machine&, Pid)) : saved_(alone_steps) {
        alone_steps = AloneSteps{&m, pid, keeps};
    }
    // No further slices for the scope.
    AloneStepsScope() : saved_(alone_steps) { alone_steps = AloneSteps{}; }
    ~AloneStepsScope() { alone_steps = saved_; }
    AloneStepsScope(const AloneStepsScope&) = delete;
    AloneStepsScope& operator=(const AloneStepsScope&) = delete;

private:
    AloneSteps saved_;
};

}  // namespace tw
