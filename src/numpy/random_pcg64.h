// The machine's one bit generator: PCG64 (a 128-bit linear congruential generator with the
// XSL-RR output function) seeded through SplitMix64, the uniform draws derived from it, and the
// meter that makes every sampling loop pay for its passes. Plain values, no runtime: the native
// module (random_module.cpp) reads the state from Python, works on a copy and hands back the
// advanced state.
#pragma once

#include <cstdint>
#include <span>

namespace tw::numpy {

using u128 = unsigned __int128;

inline constexpr u128 kPcgMultiplier = (u128(2549297995355413924ULL) << 64) | u128(4865540595714422341ULL);
inline constexpr std::uint64_t kSplitMixIncrement = 11400714819323198485ULL;

struct PcgState {
    u128 state = 0;
    u128 inc = 0;
    bool operator==(const PcgState&) const = default;
};

// The SplitMix64 finalizer of z.
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 13787848793156543929ULL;
    z = (z ^ (z >> 27)) * 10723151780598845931ULL;
    return z ^ (z >> 31);
}

// s advances by the increment; the output is the finalizer of the new s.
constexpr std::uint64_t splitmix64_next(std::uint64_t& s) {
    s += kSplitMixIncrement;
    return splitmix64_mix(s);
}

// Advance, then output (XSL-RR).
inline std::uint64_t pcg64_next_u64(PcgState& g) {
    g.state = g.state * kPcgMultiplier + g.inc;
    const std::uint64_t hi = std::uint64_t(g.state >> 64), lo = std::uint64_t(g.state);
    const std::uint64_t x = hi ^ lo;
    const unsigned r = unsigned(hi >> 58);
    return r == 0 ? x : (x >> r) | (x << (64 - r));
}

// A double in [0, 1) on the grid of 2^-53.
inline double pcg64_next_double(PcgState& g) { return double(pcg64_next_u64(g) >> 11) * 0x1p-53; }

// The state of a list of seed words (only the low 64 bits of each are given here).
PcgState pcg64_seed(std::span<const std::uint64_t> words);

// Counts the passes of every sampling loop against work units paid in advance. `pass` takes one
// unit; when the paid units are used up it asks `refill` for another block, and when the budget
// refuses it records the failure and returns false: the loop then stops at once and the caller
// discards the element and reports the failure. No loop runs a pass it has not paid for.
class LoopMeter {
public:
    using Refill = bool (*)(void* context, std::uint64_t units);
    static constexpr std::uint64_t kBlock = 4096;

    LoopMeter(std::uint64_t prepaid, Refill refill, void* context) : left_(prepaid), refill_(refill), context_(context) {}
    // A meter with an endless allowance (tests and benchmarks of the pure samplers).
    static LoopMeter unlimited() { return LoopMeter(UINT64_MAX, nullptr, nullptr); }

    bool pass() {
        if (left_ > 0) [[likely]] {
            --left_;
            ++passes_;
            return true;
        }
        return slow_pass();
    }
    bool failed() const { return failed_; }
    std::uint64_t passes() const { return passes_; }

private:
    bool slow_pass();

    std::uint64_t left_;
    Refill refill_;
    void* context_;
    std::uint64_t passes_ = 0;
    bool failed_ = false;
};

// The unsigned value uniform in 0..max inclusive by masked rejection; no step when max is 0.
std::uint64_t pcg64_bounded(PcgState& g, std::uint64_t max, LoopMeter& meter);

}  // namespace tw::numpy
