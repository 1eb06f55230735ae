/*
 * Builds PCG64 states from seed words and draws bounded integers by masked rejection, where
 * LoopMeter charges each retry and asks for another block of work when its prepaid units run out.
 */
#include "numpy/random_pcg64.h"

namespace tw::numpy {

PcgState pcg64_seed(std::span<const std::uint64_t> words) {
    std::uint64_t s = words.size();
    for (std::uint64_t w : words) {
        std::uint64_t t = s ^ w;
        s = splitmix64_next(t);
    }
    const std::uint64_t a = splitmix64_next(s), b = splitmix64_next(s), c = splitmix64_next(s), d = splitmix64_next(s);
    const u128 initstate = (u128(a) << 64) | b;
    PcgState g;
    // The final | 1 makes the increment odd, which the generator needs for its full period.
    g.inc = (((u128(c) << 64) | d) << 1) | 1;
    g.state = (initstate + g.inc) * kPcgMultiplier + g.inc;
    return g;
}

bool LoopMeter::slow_pass() {
    if (failed_) return false;
    if (refill_ == nullptr || !refill_(context_, kBlock)) {
        failed_ = true;
        return false;
    }
    left_ = kBlock - 1;
    ++passes_;
    return true;
}

std::uint64_t pcg64_bounded(PcgState& g, std::uint64_t max, LoopMeter& meter) {
    if (max == 0) return 0;
    std::uint64_t mask = max;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    for (;;) {
        const std::uint64_t v = pcg64_next_u64(g) & mask;
        if (v <= max) return v;
        // The first draw is free; a refused retry returns 0, so callers must check failed().
        if (!meter.pass()) return 0;
    }
}

}  // namespace tw::numpy
