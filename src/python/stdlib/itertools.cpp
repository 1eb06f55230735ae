// The `_itertools` and `_functools` native modules. Apart from `count`, every function consumes
// its input when called, computes all its results under bounds and charges, and answers an
// iterator over them. Input is read one item per native step, each step charged, so an endless
// input runs into the CPU budget.
#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/stdlib/native_rows.h"
#include "python/stdlib/native_steps.h"
#include "python/types/number_runtime.h"
#include "python/vm/call.h"

namespace tw::py {

namespace {

#define IT_TRY(var, expr)                                  \
    auto var##_r = (expr);                                 \
    if (!var##_r) return fail(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)
#define IT_DO(expr) \
    if (auto s_ = (expr); !s_) return fail(std::move(s_.error()))

constexpr std::uint64_t kPoolLimit = 64;
constexpr std::uint64_t kResultBytes = 64;

PyResult<std::int64_t> native_expect_index(NativeRuntime& rt, Value v) {
    if (v.is_int() || v.is_bool()) return v.as_int();
    if (!v.is_float())
        if (auto i = rt.to_i64(v)) return *i;
    return fail(PyError::type_error(fmt::format("expected an integer index, got {}", rt.type_name(v))));
}

// Appends every item of the iterable to the list, one charged step per item.
PyStatus drain_into(NativeRuntime& rt, Value iterable, Value list) {
    return for_each_item(rt, iterable, [&](NativeRuntime& n, Value item) -> PyStatus {
        if (auto c = n.charge_work(1); !c) return c;
        return n.list_append(list, item);
    });
}

// The items of an iterable, at most 64, each charged one unit and 64 bytes.
PyResult<std::vector<Value>> collect_pool(NativeRuntime& rt, Value iterable) {
    IT_TRY(list, rt.new_list({}));
    std::uint64_t count = 0;
    IT_DO(for_each_item(rt, iterable, [&](NativeRuntime& n, Value item) -> PyStatus {
        if (++count > kPoolLimit) return fail(PyError::resource("iterator input is too large"));
        if (auto c = n.charge_work(1); !c) return c;
        if (auto c = n.charge_memory(64); !c) return c;
        return n.list_append(list, item);
    }));
    return rt.list_to_vec(list);
}

PyStatus charge_results(NativeRuntime& rt, std::uint64_t count) {
    if (count >= (std::uint64_t(1) << 58)) return fail(PyError::resource("iterator result is too large"));
    return rt.charge_memory(count * kResultBytes);
}

// Builds `total` tuples, the items of each written by `next` into the vector it is given, in
// native steps of up to 4096 tuples: between steps only one list holds the finished tuples, so
// the collector sees them as one young tail instead of a million roots. `charge` asks one unit of
// work per tuple. Answers a value iterator over the tuples in order.
template <class Next>
PyResult<Value> build_tuples(NativeRuntime& rt, std::uint64_t total, bool charge, Next&& next) {
    IT_TRY(holder, rt.new_list({}));
    struct State {
        Value holder;
        Next* next;
        std::uint64_t left;
        bool charge;
    } st{holder, &next, total, charge};
    while (st.left > 0) {
        auto r = rt.call_native(
            [](NativeRuntime& n, void* d) -> PyResult<Value> {
                auto* s = static_cast<State*>(d);
                const std::uint64_t k = std::min<std::uint64_t>(s->left, 4096);
                std::vector<Value> batch;
                batch.reserve(k);
                std::vector<Value> items;
                for (std::uint64_t i = 0; i < k; ++i) {
                    if (s->charge) IT_DO(n.charge_work(1));
                    items.clear();
                    (*s->next)(items);
                    IT_TRY(t, n.new_tuple(items));
                    batch.push_back(t);
                }
                IT_DO(n.list_extend(s->holder, std::move(batch)));
                s->left -= k;
                return Value::none();
            },
            &st);
        if (!r) return fail(std::move(r.error()));
    }
    IT_TRY(tuples, rt.list_to_vec(holder));
    return rt.new_value_iterator(std::move(tuples));
}

// Charges one unit of work for each of `total` results, one unit at a time, so that a refusal
// comes at the same result as if the results were generated.
PyStatus charge_each_result(NativeRuntime& rt, std::uint64_t total) {
    for (std::uint64_t i = 0; i < total; ++i) IT_DO(rt.charge_work(1));
    return {};
}

PyResult<Value> chain(NativeRuntime& rt, NativeCall call) {
    IT_DO(native_reject_keywords(!call.keywords.empty(), "chain"));
    IT_TRY(list, rt.new_list({}));
    for (Value iterable : call.positional) IT_DO(drain_into(rt, iterable, list));
    IT_TRY(items, rt.list_to_vec(list));
    return rt.new_value_iterator(std::move(items));
}

PyResult<Value> count(NativeRuntime& rt, NativeCall call) {
    IT_DO(expect_positional(call, "count", 0, 2));
    std::int64_t start = 0, step = 1;
    if (call.positional.size() >= 1) {
        IT_TRY(s, native_expect_index(rt, call.positional[0]));
        start = s;
    }
    if (call.positional.size() >= 2) {
        IT_TRY(s, native_expect_index(rt, call.positional[1]));
        step = s;
    }
    return rt.new_count_iterator(start, step);
}

PyResult<Value> islice(NativeRuntime& rt, NativeCall call) {
    IT_DO(expect_positional(call, "islice", 2, 4));
    const std::size_t n = call.positional.size();
    std::int64_t start = 0, stop = 0, step = 1;
    if (n == 2) {
        IT_TRY(s, native_expect_index(rt, call.positional[1]));
        stop = s;
    } else {
        IT_TRY(a, native_expect_index(rt, call.positional[1]));
        IT_TRY(b, native_expect_index(rt, call.positional[2]));
        start = a;
        stop = b;
        if (n == 4) {
            IT_TRY(c, native_expect_index(rt, call.positional[3]));
            step = c;
        }
    }
    if (start < 0 || stop < 0) return fail(PyError::value_error("islice indices must be non-negative"));
    if (step <= 0) return fail(PyError::value_error("islice step must be greater than zero"));
    IT_TRY(it, rt.get_iterator(call.positional[0]));
    IT_TRY(list, rt.new_list({}));
    struct State {
        Value it, list;
        std::int64_t i = 0, start, stop, step;
        bool done = false;
    } st{it, list, 0, start, stop, step};
    while (!st.done && st.i != st.stop) {
        auto r = rt.call_native(
            [](NativeRuntime& nr, void* d) -> PyResult<Value> {
                auto* s = static_cast<State*>(d);
                IT_DO(nr.charge_work(1));
                IT_TRY(item, nr.iterator_next(s->it));
                if (!item) {
                    s->done = true;
                    return Value::none();
                }
                if (s->i >= s->start && (s->i - s->start) % s->step == 0) IT_DO(nr.list_append(s->list, *item));
                ++s->i;
                return Value::none();
            },
            &st);
        if (!r) return fail(std::move(r.error()));
    }
    IT_TRY(items, rt.list_to_vec(list));
    return rt.new_value_iterator(std::move(items));
}

PyResult<Value> combinations(NativeRuntime& rt, NativeCall call) {
    IT_DO(expect_positional(call, "combinations", 2, 2));
    IT_TRY(pool, collect_pool(rt, call.positional[0]));
    IT_TRY(r, native_expect_index(rt, call.positional[1]));
    if (r < 0) return fail(PyError::value_error("combination length cannot be negative"));
    const std::uint64_t n = pool.size();
    if (std::uint64_t(r) > n) return rt.new_value_iterator({});
    const std::uint64_t rr = std::uint64_t(r);
    const std::uint64_t m = std::min(rr, n - rr);
    std::uint64_t total = 1;
    for (std::uint64_t i = 1; i <= m; ++i) {
        if (__builtin_mul_overflow(total, n - i + 1, &total))
            return fail(PyError::resource("combination result is too large"));
        total /= i;
    }
    IT_DO(charge_results(rt, total));
    IT_DO(charge_each_result(rt, total));
    // Index lists in lexicographic order: the rightmost index that can still move right moves,
    // and the ones after it follow it.
    std::vector<std::uint64_t> idx(rr);
    for (std::uint64_t i = 0; i < rr; ++i) idx[i] = i;
    return build_tuples(rt, total, false, [&](std::vector<Value>& items) {
        for (std::uint64_t i : idx) items.push_back(pool[i]);
        std::uint64_t i = rr;
        while (i > 0 && idx[i - 1] == i - 1 + n - rr) --i;
        if (i == 0) return;
        ++idx[i - 1];
        for (std::uint64_t j = i; j < rr; ++j) idx[j] = idx[j - 1] + 1;
    });
}

PyResult<Value> permutations(NativeRuntime& rt, NativeCall call) {
    IT_DO(expect_positional(call, "permutations", 1, 2));
    IT_TRY(pool, collect_pool(rt, call.positional[0]));
    const std::uint64_t n = pool.size();
    std::int64_t r = std::int64_t(n);
    if (call.positional.size() == 2) {
        IT_TRY(rv, native_expect_index(rt, call.positional[1]));
        r = rv;
    }
    if (r < 0) return fail(PyError::value_error("length cannot be negative"));
    const std::uint64_t rr = std::uint64_t(r);
    if (rr > n) return rt.new_value_iterator({});
    std::uint64_t total = 1;
    for (std::uint64_t i = 0; i < rr; ++i)
        if (__builtin_mul_overflow(total, n - i, &total))
            return fail(PyError::resource("permutation result is too large"));
    IT_DO(charge_results(rt, total));
    IT_DO(charge_each_result(rt, total));
    // Index sequences of distinct pool positions in lexicographic order. The next one raises the
    // rightmost position that has a larger free index and fills the positions after it with the
    // smallest free indices, ascending. The pool has at most 64 items: one bit each marks it used.
    std::vector<std::uint64_t> idx(rr);
    std::uint64_t used = 0;
    for (std::uint64_t i = 0; i < rr; ++i) {
        idx[i] = i;
        used |= std::uint64_t(1) << i;
    }
    const std::uint64_t in_pool = n == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1;
    return build_tuples(rt, total, false, [&](std::vector<Value>& items) {
        for (std::uint64_t i : idx) items.push_back(pool[i]);
        for (std::uint64_t i = rr; i-- > 0;) {
            used &= ~(std::uint64_t(1) << idx[i]);
            const std::uint64_t above = idx[i] == 63 ? 0 : ~std::uint64_t(0) << (idx[i] + 1);
            const std::uint64_t larger = ~used & in_pool & above;
            if (larger == 0) continue;
            idx[i] = std::uint64_t(std::countr_zero(larger));
            used |= std::uint64_t(1) << idx[i];
            for (std::uint64_t j = i + 1; j < rr; ++j) {
                idx[j] = std::uint64_t(std::countr_zero(~used));
                used |= std::uint64_t(1) << idx[j];
            }
            return;
        }
    });
}

PyResult<Value> product(NativeRuntime& rt, NativeCall call) {
    constexpr std::array<std::string_view, 1> accepted{"repeat"};
    IT_DO(native_reject_unsupported_keywords(call.keywords, "product", accepted));
    IT_TRY(repeat_value, native_keyword_value(call.keywords, "product", "repeat"));
    std::int64_t repeat = 1;
    if (repeat_value) {
        IT_TRY(rv, native_expect_index(rt, *repeat_value));
        if (rv < 0) return fail(PyError::value_error("repeat argument cannot be negative"));
        if (rv > 64) return fail(PyError::resource("product repeat is too large"));
        repeat = rv;
    }
    std::vector<std::vector<Value>> pools;
    for (Value iterable : call.positional) {
        IT_TRY(list, rt.new_list({}));
        IT_DO(drain_into(rt, iterable, list));
        IT_TRY(items, rt.list_to_vec(list));
        pools.push_back(std::move(items));
    }
    std::vector<const std::vector<Value>*> sequence;
    for (std::int64_t k = 0; k < repeat; ++k)
        for (const auto& p : pools) sequence.push_back(&p);
    std::uint64_t total = 1;
    for (const auto* p : sequence)
        if (__builtin_mul_overflow(total, p->size(), &total))
            return fail(PyError::resource("product result is too large"));
    IT_DO(charge_results(rt, total));
    if (total == 0) return rt.new_value_iterator({});
    // Each result in order is the odometer of indices over the pools, the last one turning fastest.
    const std::size_t width = sequence.size();
    std::vector<std::size_t> idx(width, 0);
    return build_tuples(rt, total, true, [&](std::vector<Value>& items) {
        for (std::size_t j = 0; j < width; ++j) items.push_back((*sequence[j])[idx[j]]);
        std::size_t j = width;
        while (j > 0) {
            --j;
            if (++idx[j] < sequence[j]->size()) break;
            idx[j] = 0;
        }
    });
}

PyResult<Value> reduce(NativeRuntime& rt, NativeCall call) {
    IT_DO(expect_positional(call, "reduce", 2, 3));
    Value function = call.positional[0];
    if (!rt.is_callable(function))
        return fail(PyError::type_error(fmt::format("expected a callable, got {}", rt.type_name(function))));
    IT_TRY(it, rt.get_iterator(call.positional[1]));
    Value start;
    if (call.positional.size() == 3) {
        start = call.positional[2];
    } else {
        IT_TRY(first, rt.iterator_next(it));
        if (!first) return fail(PyError::value_error("reduce() of empty sequence with no initial value"));
        start = *first;
    }
    IT_TRY(holder, rt.new_list({start}));
    IT_DO(for_each_item_of_iterator(rt, it, [&](NativeRuntime& n, Value item) -> PyStatus {
        if (auto c = n.charge_work(1); !c) return c;
        auto running = n.list_to_vec(holder);
        if (!running) return fail(std::move(running.error()));
        const std::array<Value, 2> args{running->at(0), item};
        auto r = n.call(function, args);
        if (!r) return fail(std::move(r.error()));
        // The copy's storage holds the new running value: no vector made for it.
        running->at(0) = *r;
        return n.list_replace(holder, std::move(*running));
    }));
    return rt.list_pop(holder, 0);
}

constexpr std::array kItertoolsFunctions{
    NativeFunction{"itertools", "chain", &chain, nullptr},
    NativeFunction{"itertools", "combinations", &combinations, nullptr},
    NativeFunction{"itertools", "count", &count, nullptr},
    NativeFunction{"itertools", "islice", &islice, nullptr},
    NativeFunction{"itertools", "permutations", &permutations, nullptr},
    NativeFunction{"itertools", "product", &product, nullptr},
};

constexpr std::array kFunctoolsFunctions{
    NativeFunction{"_functools", "reduce", &reduce, nullptr},
};

}  // namespace

extern const NativeModule kItertoolsNativeModule{"_itertools", kItertoolsFunctions, {}};
extern const NativeModule kFunctoolsNativeModule{"_functools", kFunctoolsFunctions, {}};

}  // namespace tw::py
