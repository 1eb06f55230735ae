#pragma once

// Writes of a Value that its next reader can take forwarded.
//
// A Value built in two general registers (one returned from a call, one made of a number and its
// tag) is stored by the compiler as two 8-byte halves, and a copy of a Value reads all 16 bytes at
// once. A 16-byte read of two 8-byte stores still in flight is not forwarded from them: it waits
// until both have reached the cache, some dozen cycles. On the hot paths where a value is written
// and read again at once (a result handed back through memory, then pushed), the value is written
// here as one 16-byte store.

#include <cstdint>

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "python/heap/error.h"
#include "python/heap/value.h"

namespace tw::py {

// `dst = v` as one 16-byte store.
[[gnu::always_inline]] inline void put_value(Value& dst, Value v) {
#if defined(__x86_64__) && defined(__SSE2__)
    std::uint64_t w0 = v.word0(), w1 = v.word1();
    // Kept in general registers: otherwise the pair may be stored to the stack in halves and read
    // back whole to make the vector, the very wait this avoids.
    asm("" : "+r"(w0), "+r"(w1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&dst),
                     _mm_unpacklo_epi64(_mm_cvtsi64_si128(std::int64_t(w0)), _mm_cvtsi64_si128(std::int64_t(w1))));
#else
    dst = v;
#endif
}

// A successful result holding `v`, written whole, for a caller that copies it out at once.
[[gnu::always_inline]] inline PyResult<Value> result_written_whole(Value v) {
    PyResult<Value> r(std::in_place);
    put_value(*r, v);
    return r;
}

}  // namespace tw::py
