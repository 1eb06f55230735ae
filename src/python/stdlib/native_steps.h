// Loops of native modules over Python iterators: one nested native step per item, so that the
// temporaries of an item are released before the next one and every item can be charged.
#pragma once

#include <optional>
#include <utility>

#include "python/heap/error.h"
#include "python/heap/value.h"
#include "python/vm/call.h"

namespace tw::py {

// Calls `f(rt, item)` (a PyStatus) for every item of the iterator `it` in its own native step;
// the first failure ends the loop with its error.
template <class F>
PyStatus for_each_item_of_iterator(NativeRuntime& rt, Value it, F&& f) {
    struct State {
        Value it;
        F* f;
        bool done = false;
    };
    State st{it, &f};
    while (!st.done) {
        auto r = rt.call_native(
            [](NativeRuntime& n, void* d) -> PyResult<Value> {
                auto* s = static_cast<State*>(d);
                auto item = n.iterator_next(s->it);
                if (!item) return fail(std::move(item.error()));
                if (!*item) {
                    s->done = true;
                    return Value::none();
                }
                if (auto ok = (*s->f)(n, **item); !ok) return fail(std::move(ok.error()));
                return Value::none();
            },
            &st);
        if (!r) return fail(std::move(r.error()));
    }
    return {};
}

// The same over `iter(iterable)`.
template <class F>
PyStatus for_each_item(NativeRuntime& rt, Value iterable, F&& f) {
    auto it = rt.get_iterator(iterable);
    if (!it) return fail(std::move(it.error()));
    return for_each_item_of_iterator(rt, *it, std::forward<F>(f));
}

}  // namespace tw::py
