// The PCG64 generator and its samplers: seeding and the first draws of fixed seeds, the bounded
// draw, the order of draws that decides each sampler's stream, the loop meter that makes every
// rejection loop pay for its passes, NaN parameters, and the `_numpy_random` natives (argument
// readers, messages, shapes, dtypes and the state they hand back).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "numpy/args.h"
#include "numpy/array.h"
#include "numpy/random.h"
#include "numpy/random_distributions.h"
#include "pyvm/runtime_fixture.h"
#include "python/vm/native_runtime.h"

namespace tw::numpy {
namespace {

using py::Value;

// Most checks here copy a generator state, run a sampler on one copy, and compare the value or the
// number of steps with a replay from the other copy. Exact equality works because a state fixes
// the whole stream after it. The first tests call the C++ functions directly and pass a LoopMeter
// to the samplers that may loop. The RandomNatives tests go through the module's function table
// instead, where the state is a Python list and a fill returns an (array, new state) pair. Such a
// fill leaves its input list as it was, so one `s` can start many calls.
u128 u128_of(const char* digits) {
    u128 v = 0;
    // C++ has no 128-bit literal, so the expected states are written as text and built digit by
    // digit: "42" gives 4, then 4 * 10 + 2 = 42. The text must hold decimal digits only and stay
    // below 2^128.
    for (const char* p = digits; *p; ++p) v = v * 10 + u128(*p - '0');
    return v;
}

PcgState seeded(std::uint64_t word) {
    const std::uint64_t w[] = {word};
    return pcg64_seed(w);
}

// Generator steps taken between two states (small counts only).
int steps_between(PcgState from, const PcgState& to) {
    // Comparing before stepping makes equal states count 0, and 999 is the largest distance that
    // can be found. `from` is a copy, so the caller's generator does not move.
    for (int n = 0; n < 1000; ++n) {
        if (from == to) return n;
        pcg64_next_u64(from);
    }
    // A distance that was not found fails the parity checks too, because -1 % 2 is -1 in C++, not
    // 0 or 1.
    return -1;
}

TEST(Pcg64, SeedsAndFirstDraws) {
    const PcgState zero = seeded(0);
    EXPECT_TRUE(zero.state == u128_of("262878410966834382833138118316766628824"));
    // The increment must be odd for the generator to run through its full period; both expected
    // increments are.
    EXPECT_TRUE(zero.inc == u128_of("30800316619630439020586520764546832211"));
    const PcgState fortytwo = seeded(42);
    EXPECT_TRUE(fortytwo.state == u128_of("321275115440244872193911279331504897198"));
    EXPECT_TRUE(fortytwo.inc == u128_of("172281017643510357335385026699723918711"));

    PcgState g = zero;
    EXPECT_EQ(pcg64_next_u64(g), 14601441739308872479ULL);
    EXPECT_EQ(pcg64_next_u64(g), 4451658437726178034ULL);
    EXPECT_EQ(pcg64_next_u64(g), 5954264620673114941ULL);
    // Going back to the same state shows that a double is one integer output scaled into [0, 1):
    // 14601441739308872479 / 2^64 is about 0.79155, the first value below.
    g = zero;
    EXPECT_EQ(pcg64_next_double(g), 0.7915457427589601);
    EXPECT_EQ(pcg64_next_double(g), 0.2413248874673074);
    EXPECT_EQ(pcg64_next_double(g), 0.3227813318643684);
    // An empty word list mixes nothing.
    EXPECT_FALSE(pcg64_seed({}) == zero);
}

// The second argument of pcg64_bounded is the largest value allowed, not the count: 0 leaves one
// possible value and 4 leaves five.
TEST(Pcg64, BoundedDraws) {
    LoopMeter m = LoopMeter::unlimited();
    PcgState g = seeded(7);
    const PcgState before = g;
    EXPECT_EQ(pcg64_bounded(g, 0, m), 0u);
    EXPECT_TRUE(g == before);  // no step for a range of one value
    // The all-ones mask gives the raw output.
    PcgState h = before;
    g = before;
    // g and h are separate copies of one state, so it does not matter which macro argument is
    // evaluated first. Using g on both sides would compare two successive outputs.
    EXPECT_EQ(pcg64_bounded(g, UINT64_MAX, m), pcg64_next_u64(h));
    // The all-ones mask never rejects: one step per draw.
    g = before;
    for (int i = 0; i < 100; ++i) pcg64_bounded(g, UINT64_MAX, m);
    EXPECT_EQ(steps_between(before, g), 100);
    // Values stay within range, and both ends occur.
    g = before;
    // Range checks alone would pass for a sampler that never reached an end, so both ends are
    // recorded. The seed is fixed, so the outcome is the same on each run.
    bool low = false, high = false;
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t v = pcg64_bounded(g, 4, m);
        ASSERT_LE(v, 4u);
        low |= v == 0;
        high |= v == 4;
    }
    EXPECT_TRUE(low && high);
}

TEST(LoopMeterTest, PassesBeyondThePrepaidUnitsAreChargedInBlocks) {
    struct Log {
        std::vector<std::uint64_t> charges;
        bool refuse = false;
    } log;
    // The callback captures nothing and gets its log through the untyped context pointer, so the
    // log must outlive the meter. A refused request returns before it is recorded, which makes
    // `charges` a list of granted blocks only.
    auto refill = [](void* c, std::uint64_t units) {
        auto& l = *static_cast<Log*>(c);
        if (l.refuse) return false;
        l.charges.push_back(units);
        return true;
    };
    LoopMeter m(3, refill, &log);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(m.pass());
    EXPECT_TRUE(log.charges.empty());
    // The three prepaid units are gone, so this fourth pass asks for a whole block and uses its
    // first unit.
    EXPECT_TRUE(m.pass());
    EXPECT_EQ(log.charges, std::vector<std::uint64_t>{LoopMeter::kBlock});
    // Counting starts at 1 because the pass above already used one unit of the block. After kBlock
    // - 1 more passes the block is empty, still with a single charge, and the next pass has to ask
    // again.
    for (std::uint64_t i = 1; i < LoopMeter::kBlock; ++i) ASSERT_TRUE(m.pass());
    EXPECT_EQ(log.charges.size(), 1u);
    log.refuse = true;
    EXPECT_FALSE(m.pass());
    EXPECT_TRUE(m.failed());
    EXPECT_FALSE(m.pass());

    // A rejection loop stops at its first unpaid pass when the budget refuses.
    Log refusing{{}, true};
    // With nothing prepaid and a callback that refuses, the first pass that has to be paid for
    // fails the meter.
    LoopMeter broke(0, refill, &refusing);
    PcgState g = seeded(3);
    bool stopped = false;
    // One draw may be accepted without meeting the refusal, so draws repeat until the meter fails.
    // With about half of them rejected, 200 tries are far more than needed.
    for (int i = 0; i < 200 && !stopped; ++i) {
        (void)pcg64_bounded(g, (1ULL << 63) + 1, broke);  // rejects about half of the draws
        // The drawn value says nothing about a refusal; a caller has to ask the meter.
        stopped = broke.failed();
    }
    EXPECT_TRUE(stopped);
}

TEST(Samplers, OrderOfDraws) {
    LoopMeter m = LoopMeter::unlimited();
    const PcgState start = seeded(11);
    // Exponential: one step, -ln(1 - u).
    PcgState g = start, h = start;
    // The uniform can be 0 but not 1, so 1 - u stays above 0 and the logarithm is finite; taking
    // log(u) could give infinity. Both sides use the same formula on the same draw, so exact
    // equality holds.
    EXPECT_EQ(sample_exponential(g), -std::log(1.0 - pcg64_next_double(h)));
    // Normal: an even number of steps, at least two.
    g = start;
    for (int i = 0; i < 200; ++i) {
        const PcgState before = g;
        (void)sample_normal(g, m);
        // The count is taken per sample, from a state saved just before it. A sampler that kept
        // the second value of a pair for the next call would show 0 steps here, so this also pins
        // that nothing is carried over between samples.
        const int n = steps_between(before, g);
        ASSERT_GE(n, 2);
        ASSERT_EQ(n % 2, 0);
    }
    // Gamma of shape 0 is 0 after drawing U and V.
    g = start;
    EXPECT_EQ(sample_standard_gamma(g, 0.0, m), 0.0);
    // The two steps are part of the contract even though the result is known in advance. Skipping
    // them would shift the stream for whatever is drawn after a zero shape.
    EXPECT_EQ(steps_between(start, g), 2);
    // Chi-square is twice the gamma of half the degrees of freedom.
    g = start;
    h = start;
    // Five degrees of freedom become shape 2.5. The state comparison that follows shows that both
    // calls also used the same number of steps.
    EXPECT_EQ(sample_chisquare(g, 5.0, m), 2.0 * sample_standard_gamma(h, 2.5, m));
    EXPECT_TRUE(g == h);
}

TEST(Samplers, BinomialPaths) {
    LoopMeter m = LoopMeter::unlimited();
    const PcgState start = seeded(5);
    PcgState g = start, h = start;
    // These four calls share g and the state is compared once after them, so a step taken by any
    // of them would show. Certain outcomes cost no randomness, unlike a Poisson mean of 0, which
    // uses one step.
    EXPECT_EQ(sample_binomial(g, 10, 1.0, m), 10);
    EXPECT_EQ(sample_binomial(g, 10, 0.0, m), 0);
    EXPECT_EQ(sample_binomial(g, 10, -0.0, m), 0);
    EXPECT_EQ(sample_binomial(g, 0, 0.5, m), 0);
    EXPECT_TRUE(g == start);
    struct Case {
        std::int64_t n;
        double p;
        bool btpe;
    };
    // The method changes just above n * p = 30: 60 * 0.5 = 30 still uses inversion, while 61 * 0.5
    // = 30.5 uses BTPE.
    for (const Case c : {Case{10, 0.5, false}, Case{60, 0.5, false}, Case{61, 0.5, true}, Case{1000, 0.2, true}}) {
        for (int i = 0; i < 20; ++i) {
            // g and h start equal and are not reset between draws or cases. A path that returned
            // the right value but used a different number of steps would therefore make later
            // comparisons fail.
            const std::int64_t got = sample_binomial(g, c.n, c.p, m);
            const std::int64_t want =
                c.btpe ? double_to_i64_saturating(binomial_btpe(h, c.n, c.p, m)) : binomial_inversion(h, c.n, c.p, m);
            ASSERT_EQ(got, want) << c.n << " " << c.p;
            ASSERT_TRUE(got >= 0 && got <= c.n);
        }
    }
    // p above one half draws the complement with 1 - p.
    g = h = start;
    // The expected side must spell out 1.0 - 0.7, which in doubles is slightly above the literal
    // 0.3 and could steer the sampler differently. Here 10 * 0.3 = 3 selects inversion; below, 500
    // * 0.1 = 50 selects BTPE.
    EXPECT_EQ(sample_binomial(g, 10, 0.7, m), 10 - binomial_inversion(h, 10, 1.0 - 0.7, m));
    g = h = start;
    EXPECT_EQ(sample_binomial(g, 500, 0.9, m), 500 - double_to_i64_saturating(binomial_btpe(h, 500, 1.0 - 0.9, m)));
}

TEST(Samplers, PoissonPaths) {
    LoopMeter m = LoopMeter::unlimited();
    const PcgState start = seeded(9);
    PcgState g = start;
    EXPECT_EQ(sample_poisson(g, 0.0, m), 0);
    // This is the k + 1 rule of the multiplication method with k = 0: one uniform is drawn before
    // the loop can end.
    EXPECT_EQ(steps_between(start, g), 1);
    // Multiplication below 10: as many steps as the result plus one.
    g = start;
    const std::int64_t k = sample_poisson(g, 9.999, m);
    EXPECT_EQ(steps_between(start, g), k + 1);
    // PTRS from 10: an even number of steps.
    for (double lam : {10.0, 1e3, 1e12}) {
        g = start;
        const std::int64_t x = sample_poisson(g, lam, m);
        EXPECT_EQ(steps_between(start, g) % 2, 0);
        // A Poisson variable has standard deviation sqrt(lam), so the tolerance is twelve
        // deviations: about 38 for a mean of 10 and 12 million for 1e12.
        EXPECT_NEAR(double(x), lam, 12 * std::sqrt(lam));
    }
    EXPECT_NEAR(log_factorial(0), 0.0, 1e-10);
    EXPECT_NEAR(log_factorial(10), std::log(3628800.0), 1e-10);
    // lgamma(n + 1) is ln(n!), so 171 matches 170. That is the largest factorial a double can
    // hold, which is why the check compares logarithms.
    EXPECT_NEAR(log_factorial(170), std::lgamma(171.0), 1e-10);
}

TEST(Samplers, NanAndRefusedParametersEndWithoutSpinning) {
    // Parameters the Python layer refuses still give a value at once: NaN for the continuous
    // samplers (as the reference library draws for a NaN shape), 0 for the counts.
    LoopMeter m(0, nullptr, nullptr);  // no pass may be taken
    const PcgState start = seeded(1);
    PcgState g = start;
    const double nan = std::nan("");
    EXPECT_TRUE(std::isnan(sample_standard_gamma(g, nan, m)));
    EXPECT_TRUE(std::isnan(sample_standard_gamma(g, -1.0, m)));
    EXPECT_TRUE(std::isnan(sample_chisquare(g, nan, m)));
    EXPECT_TRUE(g == start);
    EXPECT_EQ(sample_binomial(g, 10, nan, m), 0);
    EXPECT_EQ(sample_binomial(g, -5, 0.5, m), 0);
    EXPECT_EQ(sample_poisson(g, nan, m), 0);
    EXPECT_TRUE(g == start);
    // The meter has no units and no callback, so this shows that the calls above ended without
    // asking for a single pass.
    EXPECT_FALSE(m.failed());
    // The F and t samplers combine several draws, and a NaN parameter need not stop the others
    // from looping. They get an unlimited meter, and the state is not expected to stay put.
    LoopMeter free = LoopMeter::unlimited();
    EXPECT_TRUE(std::isnan(sample_f(g, nan, 3.0, free)));
    EXPECT_TRUE(std::isnan(sample_t(g, nan, free)));
    // Converting a NaN or an out-of-range double to an integer is undefined in C++, so the helper
    // maps NaN to 0 and clamps the rest to the int64 limits.
    EXPECT_EQ(double_to_i64_saturating(nan), 0);
    EXPECT_EQ(double_to_i64_saturating(1e300), INT64_MAX);
    EXPECT_EQ(double_to_i64_saturating(-1e300), INT64_MIN);
    EXPECT_EQ(double_to_i64_saturating(-7.0), -7);
}

// ---- the natives through the runtime ----

struct RandomNatives : py::RuntimeFixture {
    py::EngineRuntime rt{ctx};

    // Looks a native up by name and runs its handler with positional arguments only. Moving `args`
    // inside the loop is sound because the first match returns. An unknown name records a test
    // failure and also returns an error, so the caller still gets a result to inspect.
    PyResult<Value> call(std::string_view name, std::vector<Value> args) {
        for (const py::NativeFunction& f : numpy_random_module().functions)
            if (f.name == name) return f.module_handler(rt, py::NativeCall{py::NativeArgs(std::move(args)), {}});
        ADD_FAILURE() << "no native " << name;
        return py::fail(PyError::runtime_error("missing"));
    }
    // Unwraps a result that should succeed. A failure is recorded with its message and None is
    // returned, so the test continues instead of stopping here.
    Value ok(PyResult<Value> r) {
        EXPECT_TRUE(r) << error_of(r);
        return r ? *r : Value::none();
    }
    // The word passes through a signed integer, so it must be below 2^63; a larger one would turn
    // negative, which `_pcg_seed` refuses.
    Value state(std::uint64_t word) { return ok(call("_pcg_seed", {list({Value::from_int(std::int64_t(word))})})); }
    Value ints(std::vector<std::int64_t> xs) {
        std::vector<Value> items;
        for (auto x : xs) items.push_back(Value::from_int(x));
        auto a = array_from_object(rt, list(items));
        EXPECT_TRUE(a);
        return a ? a->value : Value::none();
    }
    Value floats(std::vector<double> xs) {
        std::vector<Value> items;
        for (auto x : xs) items.push_back(Value::from_float(x));
        auto a = array_from_object(rt, list(items));
        EXPECT_TRUE(a);
        return a ? a->value : Value::none();
    }
    // (array, state) of a fill.
    std::pair<NdArrayRef, Value> parts(Value pair) {
        auto items = rt.tuple_to_vec(pair);
        EXPECT_TRUE(items && items->size() == 2);
        auto a = ndarray_from_value(rt, (*items)[0]);
        EXPECT_TRUE(a);
        return {*a, (*items)[1]};
    }
    // Reads elements through the view's strided offsets and widens each to double. Integers beyond
    // 2^53 may be rounded, so compare only small integers exactly through this helper.
    std::vector<double> f64s(const NdArrayRef& a) {
        std::vector<double> out;
        StridedOffsets it(a.view);
        while (auto o = it.next()) out.push_back(element_bytes_to_scalar(a.dtype.code, ndarray_read_element(rt, a, *o)->bytes).to_f64());
        return out;
    }
    std::string text(Value v) {
        auto r = rt.repr(v);
        EXPECT_TRUE(r);
        return r ? std::string(*r) : std::string();
    }
};

TEST_F(RandomNatives, SeedAndUniformFill) {
    const Value s = state(0);
    EXPECT_EQ(text(s), "[262878410966834382833138118316766628824, 30800316619630439020586520764546832211]");
    auto [a, next] = parts(ok(call("_uniform01_fill", {s, Value::from_int(3), str("float64")})));
    EXPECT_EQ(f64s(a), (std::vector<double>{0.7915457427589601, 0.2413248874673074, 0.3227813318643684}));
    EXPECT_EQ(shape_to_text(a.view.shape), "(3,)");
    EXPECT_NE(text(next), text(s));
    // The fill returned a new state and did not write to the list it was given. Callers must keep
    // the returned state to move on, or they draw the same numbers again.
    EXPECT_EQ(text(s), "[262878410966834382833138118316766628824, 30800316619630439020586520764546832211]");
    // Big seed words keep their low 64 bits; True seeds like 1.
    auto big = rt.new_bigint([] {
        // Builds 2^64 + 5 by shifting 1 left by 64 bits and adding 5, so its low 64 bits are 5 and
        // the seed must match word 5.
        py::BigInt b(1);
        mpz_mul_2exp(b.get(), b.get(), 64);
        mpz_add_ui(b.get(), b.get(), 5);
        return b;
    }());
    EXPECT_EQ(text(ok(call("_pcg_seed", {list({*big})}))), text(state(5)));
    EXPECT_EQ(text(ok(call("_pcg_seed", {list({Value::from_bool(true)})}))), text(state(1)));
    // Shapes: a 0-d array for (), a list of dimensions, float32 output.
    auto [scalar, s1] = parts(ok(call("_uniform01_fill", {s, rt.new_tuple({}).value(), str("float64")})));
    EXPECT_EQ(shape_to_text(scalar.view.shape), "()");
    EXPECT_EQ(f64s(scalar), std::vector<double>{0.7915457427589601});
    auto [grid, s2] = parts(ok(call("_uniform01_fill", {s, list({Value::from_int(2), Value::from_int(3)}), str("float32")})));
    EXPECT_EQ(shape_to_text(grid.view.shape), "(2,3)");
    EXPECT_EQ(grid.dtype.code, DTypeCode::Float32);
    // A float32 fill narrows the same double draw, so the first element is the float64 result
    // rounded to float and not a separate 32-bit draw.
    EXPECT_EQ(f64s(grid)[0], double(float(0.7915457427589601)));
    // An integer in place of the dtype name is accepted and gives float64.
    auto [other, s3] = parts(ok(call("_uniform01_fill", {s, Value::from_int(1), Value::from_int(7)})));
    EXPECT_EQ(other.dtype.code, DTypeCode::Float64);
}

TEST_F(RandomNatives, ArgumentErrors) {
    const Value s = state(0);
    struct Case {
        std::string name;
        std::vector<Value> args;
        std::string message;
    };
    // 2^128 is the smallest value that no longer fits in 128 bits.
    auto big128 = rt.new_bigint([] {
        py::BigInt b(1);
        mpz_mul_2exp(b.get(), b.get(), 128);
        return b;
    }());
    // The low 64 bits of -2^64 are all zero, so masking alone would turn it into seed word 0. The
    // case needs a sign check before any truncation.
    auto minus2_64 = rt.new_bigint([] {
        py::BigInt b(-1);
        mpz_mul_2exp(b.get(), b.get(), 64);
        return b;
    }());
    const Value three = Value::from_int(3), f64 = str("float64");
    // Each row breaks one thing and keeps its other arguments valid, so the message cannot depend
    // on which argument is checked first. Keep that when adding rows, since messages are compared
    // in full.
    const std::vector<Case> cases = {
        {"_pcg_seed", {rt.new_tuple({}).value()}, "expected list, got tuple"},
        {"_pcg_seed", {list({*big128})}, "integer out of range for a bit generator state"},
        {"_pcg_seed", {list({Value::from_int(-1)})}, "integer out of range for a bit generator state"},
        {"_pcg_seed", {list({*minus2_64})}, "integer out of range for a bit generator state"},
        {"_uniform01_fill", {list({three, *big128}), three, f64}, "integer out of range for a bit generator state"},
        {"_pcg_seed", {list({Value::from_float(1.0)})}, "expected an integer"},
        {"_pcg_seed", {}, "_pcg_seed() expected 1..=1 positional arguments, got 0"},
        {"_uniform01_fill", {list({three, three, three}), three, f64}, "PCG64 state must have 2 fields"},
        {"_uniform01_fill", {rt.new_tuple({three, three}).value(), three, f64}, "expected list, got tuple"},
        {"_uniform01_fill", {s, Value::from_int(-1), f64}, "negative dimensions are not allowed"},
        {"_uniform01_fill", {s, Value::from_float(2.0), f64}, "'float' object cannot be interpreted as an integer"},
        {"_uniform01_fill", {s, three}, "_uniform01_fill() expected 3..=3 positional arguments, got 2"},
        {"_standard_gamma_fill", {s, list({three}), f64}, "expected numpy.ndarray"},
        {"_binomial_fill", {s, ints({1}), three}, "expected numpy.ndarray"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(call(c.name, c.args)), c.message) << c.name;
}

TEST_F(RandomNatives, IntegerSamplers) {
    const Value s = state(0);
    // A range of one value gives low and leaves the state alone.
    auto [same, s1] = parts(ok(call("_bounded_int_fill", {s, ints({4, -9}), ints({4, -9})})));
    EXPECT_EQ(f64s(same), (std::vector<double>{4, -9}));
    EXPECT_EQ(text(s1), text(s));
    auto [draws, s2] = parts(ok(call("_bounded_int_fill", {s, ints({0, 0, 0, 0, 0, 0}), ints({1, 1, 1, 1, 1, 1})})));
    EXPECT_EQ(draws.dtype.code, DTypeCode::Int64);
    for (double v : f64s(draws)) EXPECT_TRUE(v == 0 || v == 1);
    // The full int64 range draws without rejection.
    auto [full, s3] = parts(ok(call("_bounded_int_fill", {s, ints({INT64_MIN}), ints({INT64_MAX})})));
    EXPECT_EQ(f64s(full).size(), 1u);

    auto [none, s4] = parts(ok(call("_shuffle_indices", {s, Value::from_int(0)})));
    EXPECT_EQ(shape_to_text(none.view.shape), "(0,)");
    EXPECT_EQ(text(s4), text(s));
    auto [perm, s5] = parts(ok(call("_shuffle_indices", {s, Value::from_int(6)})));
    std::vector<double> sorted = f64s(perm);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<double>{0, 1, 2, 3, 4, 5}));

    // Floyd's method over the whole population keeps Floyd order; shuffle reorders it.
    auto [floyd, s6] = parts(ok(call("_choice_without_replacement", {s, Value::from_int(5), Value::from_int(5), Value::from_bool(false)})));
    // Floyd's method draws from 0..j for j = 0 to 4 and takes j itself when the draw is already
    // chosen. With 0..j-1 all taken, each step can only add j, so the order is fixed whatever the
    // seed.
    EXPECT_EQ(f64s(floyd), (std::vector<double>{0, 1, 2, 3, 4}));
    auto [mixed, s7] = parts(ok(call("_choice_without_replacement", {s, Value::from_int(5), Value::from_int(5), Value::from_bool(true)})));
    std::vector<double> m = f64s(mixed);
    std::sort(m.begin(), m.end());
    EXPECT_EQ(m, (std::vector<double>{0, 1, 2, 3, 4}));
    auto [few, s8] = parts(ok(call("_choice_without_replacement", {s, Value::from_int(1000), Value::from_int(10), Value::from_bool(false)})));
    std::vector<double> f = f64s(few);
    std::sort(f.begin(), f.end());
    // After sorting, duplicates would be neighbours, so finding no equal pair proves the ten picks
    // distinct.
    EXPECT_EQ(std::adjacent_find(f.begin(), f.end()), f.end());
    EXPECT_EQ(error_of(call("_choice_without_replacement", {s, Value::from_int(2), Value::from_int(3), Value::from_bool(false)})),
              "Cannot take a larger sample than population when 'replace=False'");
}

TEST_F(RandomNatives, DistributionFills) {
    const Value s = state(0);
    const double nan = std::nan("");
    // A NaN shape affects its own element only; the entries after it still get ordinary values.
    auto [g, s1] = parts(ok(call("_standard_gamma_fill", {s, floats({nan, 0.0, 2.5}), str("float32")})));
    EXPECT_EQ(g.dtype.code, DTypeCode::Float32);
    const std::vector<double> gv = f64s(g);
    EXPECT_TRUE(std::isnan(gv[0]));
    EXPECT_EQ(gv[1], 0.0);
    EXPECT_GT(gv[2], 0.0);
    auto [c, s2] = parts(ok(call("_chisquare_fill", {s, floats({nan, 4.0})})));
    EXPECT_TRUE(std::isnan(f64s(c)[0]));
    auto [f, s3] = parts(ok(call("_f_fill", {s, floats({3.0, 4.0}), floats({5.0, 6.0})})));
    EXPECT_EQ(shape_to_text(f.view.shape), "(2,)");
    auto [t, s4] = parts(ok(call("_standard_t_fill", {s, floats({nan, 3.0})})));
    EXPECT_TRUE(std::isnan(f64s(t)[0]));
    auto [b, s5] = parts(ok(call("_binomial_fill", {s, ints({10, 10, 10}), floats({1.0, 0.0, nan})})));
    EXPECT_EQ(b.dtype.code, DTypeCode::Int64);
    EXPECT_EQ(f64s(b), (std::vector<double>{10, 0, 0}));
    // Probabilities 1, 0 and NaN all finish without a draw, so the state must come back unchanged.
    // The Poisson fill below has no such check, as a mean of 0 uses a step.
    EXPECT_EQ(text(s5), text(s));
    auto [p, s6] = parts(ok(call("_poisson_fill", {s, floats({0.0, nan})})));
    EXPECT_EQ(f64s(p), (std::vector<double>{0, 0}));
    auto [n, s7] = parts(ok(call("_standard_normal_fill", {s, list({Value::from_int(2), Value::from_int(2)}), str("float64")})));
    EXPECT_EQ(shape_to_text(n.view.shape), "(2,2)");
    auto [e, s8] = parts(ok(call("_standard_exponential_fill", {s, Value::from_int(4), str("float64")})));
    for (double x : f64s(e)) EXPECT_GE(x, 0.0);
}

TEST_F(RandomNatives, WorkIsChargedBeforeTheDraws) {
    // The fixture's machine has 10^7 CPU units: three million normals (four units each) fit in
    // memory but not in the budget, and fail before any draw is made.
    const Value s = state(0);
    // 3,000,000 * 4 = 12,000,000 units exceed the 10,000,000 available. With 2,500,000 or fewer
    // elements this charge alone would no longer go over.
    auto r = call("_standard_normal_fill", {s, Value::from_int(3000000), str("float64")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), py::kResourceLimitText);
}

}  // namespace
}  // namespace tw::numpy
