// Charges counted, then made at once, leave the budgets exactly as charging each in turn does; a
// count that would not fit is refused with nothing charged.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/number/values.h"

namespace tw::py {
namespace {

struct Step {
    bool memory;
    std::uint64_t amount;
};

struct Budgets {
    std::uint64_t cpu_used, memory_current, memory_peak;
    bool stopped;
    bool operator==(const Budgets&) const = default;
};

struct Outcome {
    bool done;
    Budgets after;
};

Budgets budgets_of(const ResourceMeter& m) {
    return {m.cpu_used(), m.memory_current(), m.memory_peak(), m.stop_reason().has_value()};
}

Machine machine_with(std::uint64_t cpu, std::uint64_t memory) {
    Machine m = Machine::build({.cpu = cpu, .memory = memory, .disk = 1 << 20, .output = 1 << 20});
    // Some use before the operation, so that the rooms left are not the limits.
    m.meter.charge_cpu(10);
    m.meter.charge_memory(100);
    return m;
}

template <class Charges>
bool apply(Charges& c, const std::vector<Step>& steps) {
    for (const Step& s : steps)
        if (!(s.memory ? c.charge_memory(s.amount) : c.charge_work(s.amount))) return false;
    return true;
}

Outcome each_in_turn(const std::vector<Step>& steps, std::uint64_t cpu, std::uint64_t memory) {
    Machine m = machine_with(cpu, memory);
    Heap heap;
    MeterCharges c(NumberEnv{heap, m.meter, nullptr});
    const bool done = apply(c, steps);
    return {done, budgets_of(m.meter)};
}

Outcome tallied(const std::vector<Step>& steps, std::uint64_t cpu, std::uint64_t memory) {
    Machine m = machine_with(cpu, memory);
    Heap heap;
    TallyCharges c(NumberEnv{heap, m.meter, nullptr});
    const bool done = apply(c, steps) && c.commit();
    return {done, budgets_of(m.meter)};
}

TEST(TallyCharges, MadeAtOnceAsEachInTurnOrRefusedWithNothingCharged) {
    // Memory amounts that are not multiples of 64 carry CPU of their own, rounded down each time.
    const std::vector<Step> steps = {{true, 5}, {false, 3}, {true, 63}, {true, 0}, {false, 0}, {true, 130}, {false, 7}};
    const std::uint64_t cpu_needed = 10 + 3 + 2 + 7;  // before, work, 130 / 64
    const std::uint64_t memory_needed = 100 + 5 + 63 + 130;
    struct Limits {
        std::uint64_t cpu, memory;
    };
    for (const Limits l : {Limits{1000, 10000}, Limits{cpu_needed, memory_needed}}) {
        const Outcome a = each_in_turn(steps, l.cpu, l.memory), b = tallied(steps, l.cpu, l.memory);
        EXPECT_TRUE(a.done && b.done) << l.cpu << " " << l.memory;
        EXPECT_EQ(a.after, b.after) << l.cpu << " " << l.memory;
    }
    const Budgets untouched{10, 100, 100, false};
    for (const Limits l : {Limits{cpu_needed - 1, 10000}, Limits{1000, memory_needed - 1}}) {
        EXPECT_FALSE(each_in_turn(steps, l.cpu, l.memory).done);
        const Outcome b = tallied(steps, l.cpu, l.memory);
        EXPECT_FALSE(b.done);
        EXPECT_EQ(b.after, untouched);
    }
}

}  // namespace
}  // namespace tw::py
