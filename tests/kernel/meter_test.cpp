/*
 * Checks the counters of ResourceMeter from outside, by charging a meter with small limits and
 * reading back its usage and stop reason. CPU, memory and output are charged separately but share
 * one stop state: the first refused charge or explicit stop sets the reason, and later charges
 * fail whatever they ask for. The refusals differ in what they leave behind, since some pin the
 * counter at its limit and others leave it alone. Per-command accounting is tested last and works
 * from readings the caller passes in, not from charges of its own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "kernel/meter.h"

namespace tw {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The third limit is fixed at 5000, so output goes into the fourth field of MachineLimits, not the
// third.
ResourceMeter meter(std::uint64_t cpu, std::uint64_t memory, std::uint64_t output) {
    return ResourceMeter(MachineLimits{cpu, memory, 5000, output});
}

TEST(ResourceMeter, CpuChargeUpToTheLimitThenStops) {
    ResourceMeter m = meter(100, 1000, 1000);
    EXPECT_TRUE(m.charge_cpu(60));
    EXPECT_TRUE(m.charge_cpu(40));
    EXPECT_FALSE(m.stop_reason().has_value());
    // Usage already equals the limit of 100, so one more unit is the smallest charge that must
    // fail. Reaching the limit exactly was no stop.
    EXPECT_FALSE(m.charge_cpu(1));
    EXPECT_EQ(m.cpu_used(), 100u);
    EXPECT_EQ(m.stop_reason(), StopReason::cpu_exhausted);
    EXPECT_EQ(m.limits(), (MachineLimits{100, 1000, 5000, 1000}));
}

TEST(ResourceMeter, RefusedMemoryChargeLeavesUsageAndReleaseStillWorks) {
    ResourceMeter m = meter(1000, 100, 1000);
    EXPECT_TRUE(m.charge_memory(90));
    // 90 + 20 = 110 passes the limit of 100. Usage and peak stay at 90 instead of moving to the
    // limit.
    EXPECT_FALSE(m.charge_memory(20));
    EXPECT_EQ(m.memory_current(), 90u);
    EXPECT_EQ(m.memory_peak(), 90u);
    EXPECT_EQ(m.stop_reason(), StopReason::memory_exhausted);
    // Releasing more than is held clamps at 0 instead of wrapping, and it works after the stop.
    // The peak is not lowered.
    m.release_memory(200);
    EXPECT_EQ(m.memory_current(), 0u);
    EXPECT_EQ(m.memory_peak(), 90u);
}

// has_room agrees with the two charges it stands for, and charge_with_room leaves the state
// they leave: limits reached exactly, passed by one, overflowing, and after a stop.
TEST(ResourceMeter, RoomForBothChargesMatchesMakingThem) {
    struct Case {
        std::uint64_t cpu_used, memory_used, cpu, memory;
        bool stopped;
    };
    const Case cases[] = {
        {0, 0, 100, 1000, false},   {60, 900, 40, 100, false}, {60, 900, 41, 100, false},
        {60, 900, 40, 101, false},  {0, 0, kMax, 1, false},    {0, 10, 1, kMax, false},
        {10, 10, 1, 1, true},       {0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        ResourceMeter quick = meter(100, 1000, 1000);
        ASSERT_TRUE(quick.charge_cpu(c.cpu_used));
        ASSERT_TRUE(quick.charge_memory(c.memory_used));
        // Puts current usage below the peak: 900 becomes 450 while the peak stays 900, so a later
        // charge of 100 reaches 550 and must not move the peak.
        quick.release_memory(c.memory_used / 2);
        if (c.stopped) quick.stop(StopReason::output_limit_exceeded);
        ResourceMeter checked = quick;
        const bool room = quick.has_room(c.cpu, c.memory);
        // The copy was taken before either call, so both meters start equal. The && skips the CPU
        // charge once memory is refused.
        const bool taken = checked.charge_memory(c.memory) && checked.charge_cpu(c.cpu);
        EXPECT_EQ(room, taken) << c.cpu_used << " " << c.memory_used << " " << c.cpu << " " << c.memory;
        if (!room) continue;
        quick.charge_with_room(c.cpu, c.memory);
        EXPECT_EQ(quick.cpu_used(), checked.cpu_used());
        EXPECT_EQ(quick.memory_current(), checked.memory_current());
        EXPECT_EQ(quick.memory_peak(), checked.memory_peak());
        EXPECT_EQ(quick.stop_reason(), checked.stop_reason());
    }
}

TEST(ResourceMeter, OutputOverLimitPinsButOverflowDoesNot) {
    ResourceMeter over = meter(1000, 1000, 10);
    EXPECT_TRUE(over.charge_output(8));
    EXPECT_EQ(over.output_remaining(), 2u);
    // 8 + 5 = 13 passes 10, so usage is pinned at 10 and nothing remains.
    EXPECT_FALSE(over.charge_output(5));
    EXPECT_EQ(over.output_used(), 10u);
    EXPECT_EQ(over.output_remaining(), 0u);
    EXPECT_EQ(over.stop_reason(), StopReason::output_limit_exceeded);

    ResourceMeter wrap = meter(kMax, kMax, kMax);
    EXPECT_TRUE(wrap.charge_output(8));
    // 8 + kMax wraps to 7 in 64 bits, which a plain comparison with the limit would accept.
    EXPECT_FALSE(wrap.charge_output(kMax));
    EXPECT_EQ(wrap.output_used(), 8u);
    EXPECT_EQ(wrap.stop_reason(), StopReason::output_limit_exceeded);

    ResourceMeter cpu_wrap = meter(kMax, kMax, kMax);
    EXPECT_TRUE(cpu_wrap.charge_cpu(8));
    EXPECT_FALSE(cpu_wrap.charge_cpu(kMax));
    EXPECT_EQ(cpu_wrap.cpu_used(), kMax);  // pinned at the limit
}

TEST(ResourceMeter, StopRecordsTheFirstReasonAndMovesNoCounter) {
    ResourceMeter m = meter(10, 10, 10);
    ASSERT_TRUE(m.charge_output(4));
    m.stop(StopReason::output_limit_exceeded);
    m.stop(StopReason::cpu_exhausted);
    EXPECT_EQ(m.stop_reason(), StopReason::output_limit_exceeded);
    EXPECT_EQ(m.output_used(), 4u);
    EXPECT_EQ(m.output_remaining(), 6u);
    EXPECT_FALSE(m.charge_cpu(0));
}

TEST(ResourceMeter, AnyStopReasonBlocksEveryChargeForGood) {
    // Each kind of failure, then every charge (even of 0) is refused and nothing moves.
    for (int which = 0; which < 3; ++which) {
        ResourceMeter m = meter(10, 10, 10);
        EXPECT_TRUE(m.charge_cpu(0));
        const bool charged = which == 0 ? m.charge_cpu(11) : which == 1 ? m.charge_memory(11) : m.charge_output(11);
        EXPECT_FALSE(charged);
        const auto reason = m.stop_reason();
        // Read after the failed charge because a refused CPU charge can move its own counter to
        // the limit.
        const auto cpu = m.cpu_used();
        EXPECT_FALSE(m.charge_cpu(0)) << which;
        EXPECT_FALSE(m.charge_memory(1)) << which;
        EXPECT_FALSE(m.charge_output(1)) << which;
        EXPECT_EQ(m.stop_reason(), reason);
        EXPECT_EQ(m.cpu_used(), cpu);
        EXPECT_EQ(m.memory_current(), 0u);
    }
    EXPECT_EQ(stop_reason_name(StopReason::cpu_exhausted), "cpu_exhausted");
    EXPECT_EQ(stop_reason_name(StopReason::memory_exhausted), "memory_exhausted");
    EXPECT_EQ(stop_reason_name(StopReason::output_limit_exceeded), "output_limit_exceeded");
}

TEST(ResourceMeter, CommandUsageMergesByTextInFirstAppearanceOrder) {
    ResourceMeter m = meter(kMax, kMax, kMax);
    m.charge_cpu(30);
    // The arguments after the name are the CPU reading at the start, then disk bytes before and
    // after. This row gets 30 - 0 = 30 CPU here and 42 - 30 = 12 from the second "ls", giving 42,
    // with a disk change of 0 + 50.
    m.record_command_usage("ls", 0, 1000, 1000);
    m.record_command_usage("rm", 30, 1000, 400);  // deleted 600 bytes, used no CPU
    m.charge_cpu(12);
    m.record_command_usage("ls", 30, 400, 450);
    m.record_command_usage("cat", 100, 0, 0);     // a start after now counts as 0
    const std::vector<CommandUsage> want{
        {"ls", 42, 50},
        {"rm", 0, -600},
        {"cat", 0, 0},
    };
    EXPECT_EQ(m.command_usage(), want);

    // The signed total saturates instead of wrapping.
    m.record_command_usage("rm", 0, kMax, 0);
    // The total is already far below the signed range after the first call, so this one must hold
    // it at the minimum.
    m.record_command_usage("rm", 0, kMax, 0);
    EXPECT_EQ(m.command_usage()[1].disk_delta, std::numeric_limits<std::int64_t>::min());

    // A copy carries its own index.
    ResourceMeter copy = m;
    // "ls" must find row 0 of the copy and add 42 to it, while "new" becomes a fourth row there
    // and leaves the original at three.
    copy.record_command_usage("ls", 0, 0, 0);
    copy.record_command_usage("new", 0, 0, 0);
    EXPECT_EQ(copy.command_usage().size(), 4u);
    EXPECT_EQ(copy.command_usage()[0].cpu, 42u + 42u);
    EXPECT_EQ(m.command_usage().size(), 3u);
}

}  // namespace
}  // namespace tw
