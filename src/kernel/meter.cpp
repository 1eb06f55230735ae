/*
 * Keeps the budget counters that are settled off the inline charge path, and folds command costs
 * into a usage list. The header's CPU and memory charges end up here only when they cannot be
 * taken, either on a fresh overrun or after an earlier stop. Each writer of the stop reason tests
 * it first, so the first cause is the one that stays. Usage records are differences between
 * counter readings that the caller took around a command.
 */
#include "kernel/meter.h"

#include "base/panic.h"
#include "base/sat.h"

namespace tw {

std::string_view stop_reason_name(StopReason reason) {
    switch (reason) {
        case StopReason::cpu_exhausted: return "cpu_exhausted";
        case StopReason::memory_exhausted: return "memory_exhausted";
        case StopReason::output_limit_exceeded: return "output_limit_exceeded";
    }
    unreachable("stop reason");
}

ResourceMeter::ResourceMeter(const MachineLimits& limits)
    : cpu_limit_(limits.cpu),
      memory_limit_(limits.memory),
      disk_limit_(limits.disk),
      output_limit_(limits.output) {}

bool ResourceMeter::refuse_cpu() {
    // After a stop for another cause the pin is skipped: a memory stop at 40 of 100 CPU units must
    // still read 40.
    if (stop_reason_) return false;
    cpu_used_ = cpu_limit_;
    stop_reason_ = StopReason::cpu_exhausted;
    return false;
}

bool ResourceMeter::refuse_memory() {
    if (!stop_reason_) stop_reason_ = StopReason::memory_exhausted;
    return false;
}

bool ResourceMeter::charge_output(std::uint64_t n) {
    if (stop_reason_) return false;
    std::uint64_t sum;
    if (__builtin_add_overflow(output_used_, n, &sum)) {
        stop_reason_ = StopReason::output_limit_exceeded;
        return false;
    }
    // With a limit of 100 and 90 used, a charge of 10 is taken, while 20 is refused whole and
    // leaves output_remaining() at 0.
    if (sum > output_limit_) {
        output_used_ = output_limit_;
        stop_reason_ = StopReason::output_limit_exceeded;
        return false;
    }
    output_used_ = sum;
    return true;
}

void ResourceMeter::stop(StopReason reason) {
    if (!stop_reason_) stop_reason_ = reason;
}

void ResourceMeter::release_memory(std::uint64_t n) { memory_current_ = sat_sub(memory_current_, n); }

std::uint64_t ResourceMeter::output_remaining() const { return sat_sub(output_limit_, output_used_); }

void ResourceMeter::record_command_usage(std::string_view command, std::uint64_t cpu_start,
                                         std::uint64_t disk_start, std::uint64_t disk_now) {
    const std::uint64_t cpu = sat_sub(cpu_used_, cpu_start);
    const std::int64_t disk = signed_delta(disk_now, disk_start);
    if (auto it = usage_index_.find(command); it != usage_index_.end()) {
        CommandUsage& entry = command_usage_[it->second];
        entry.cpu = sat_add(entry.cpu, cpu);
        entry.disk_delta = sat_add(entry.disk_delta, disk);
        return;
    }
    // The index takes the size before the push, so it names the slot that the next line fills.
    usage_index_.emplace(std::string(command), command_usage_.size());
    command_usage_.push_back(CommandUsage{std::string(command), cpu, disk});
}

}  // namespace tw
