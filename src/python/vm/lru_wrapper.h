// A call of a cache wrapper run at once: the `wrapper` bodies of the stored functools'
// `_lru_cache_wrapper` (maxsize None, and a bound), recognised by their instructions, as the
// host's compiled cache keeps its wrapper native. The loop (`f_lru_entered` in dispatch.cpp)
// takes the call through the same steps, charges and heap records as the instructions it stands
// for, at once where it can; anything else runs the instructions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "python/compiler/code.h"
#include "python/heap/heap.h"
#include "python/vm/exec_state.h"
#include "python/vm/runtime_context.h"
#include "python/vm/subscript_fast.h"

namespace tw::py::vm {

// Which wrapper body a code is: none, maxsize None's, or a bound's (Unknown: not looked at yet).
enum class LruBody : std::uint8_t { None = 0, Unbounded = 1, Bounded = 2, Unknown = 3 };

// The body's instructions, from the code's: its kind when they are exactly one of the two
// bodies (any code of those instructions behaves as they do), None otherwise.
LruBody lru_body_of(const CodeObject& code);

// The steps up to and including the method load of `cache.get` (instruction 15), the first's
// included.
inline constexpr std::uint64_t kLruStepsToGet = 11;
// The instructions: `cache.get`'s load, the return.
inline constexpr std::uint64_t kLruGetAt = 15;
// By body: where a miss goes on after the test of the result (`stats[1] += 1`, then
// `user_function(*args, **kwds)`), and the hit's return.
inline constexpr std::uint64_t kLruMissAt[3] = {0, 37, 44}, kLruReturnAt[3] = {0, 35, 42};
// Where maxsize None's miss goes on once `user_function(*args, **kwds)` returned: `result = ...`,
// then `cache[key] = result` and `return result`.
inline constexpr std::uint64_t kLruMissTailAt = 51;

// What the wrapper's call reads before anything runs: the closure's cache, sentinel and stats
// (and a miss its user function), the key (the positional values' tuple), the keywords' dict, dict.get's method
// value and the units of its load that its site charges; the value the cache holds for the key
// (or the sentinel), once its call answered.
struct LruHit {
    Value cache, key, kwds, sentinel, stats, user_function, result, get;
    std::uint64_t load_units = 0;
};

// The plan of one wrapper's closure names that a call made, kept for the next calls of the same
// wrapper: the closure it read, the positions of its names there and the values they held, and
// what `cache.get`'s sites held. A later call takes it as it is while the closure is the same
// object whose names are the same at those positions, holding the same values, and the sites
// still hold what they held (the plan's other facts are the objects'); otherwise the plan is made
// anew and kept. It is read and written by `lru_hit_at_call` and `lru_moved_hit_at_call` alone.
struct LruPlanMemo {
    const CodeObject* code = nullptr;  // none kept
    const SiteEntry* sites = nullptr;
    // The closure's record and its slot names, which a namespace is given when it is made and
    // keeps: the positions below name the same names while the closure is the same object.
    const Namespace* scope = nullptr;
    const std::vector<Symbol>* names = nullptr;
    Value closure;
    // `typed`, `cache`, `sentinel` and `stats`: their positions and values.
    std::uint32_t at[4] = {};
    Value values[4];
    Value get;
    std::uint64_t load_units = 0, get_key = 0;
    std::uint32_t get_symbol = 0;
    // The position of `user_function`, once a miss has read it (kNoPosition: not yet).
    static constexpr std::uint32_t kNoPosition = ~std::uint32_t(0);
    std::uint32_t user_at = kNoPosition;
};

// The value bound at position `at` of the closure `scope` that a frame of `code` runs in, read
// as the frame's load of that name reads it, when `memo` holds the plan of that closure for that
// code (its record and names are the closure's for its whole life: the positions it learned
// name the same names): false otherwise, or when the slot is unbound.
[[gnu::always_inline]] inline bool lru_kept_closure_value(const LruPlanMemo& memo, const CodeObject* code, Value scope,
                                                          std::uint32_t at, Value& out) {
    if (memo.code != code || memo.closure != scope || at == LruPlanMemo::kNoPosition) return false;
    const Namespace& space = *memo.scope;
    if (space.names_tag() != 0 || space.slot_names.get() != memo.names || at >= space.slots.size() ||
        space.slots[at].is_absent())
        return false;
    out = space.slots[at];
    return true;
}

// What a call that `lru_hit_at_call` or `lru_moved_hit_at_call` left to the frame because its
// key is not in the cache found: the plan of the closure's names (which both make here for
// every call they look at) and the hash of the key, which no entry of the table has (`seen`
// false: nothing found, the plan then no one's).
struct LruMiss {
    LruHit plan;
    std::uint64_t hash = 0;
    bool seen = false;
};

// Whether the frame just entered at the first instruction of a wrapper body `body` (its fast
// locals `fast`, its code's sites `sites`) runs its instructions up to `cache.get`'s call as the
// loop's fast paths run them: no keywords, a false `typed`, the closure's names bound, a plain
// dict cache whose `get` is loaded and called at sites that answer at once. Nothing is charged.
// The positions of the closure's names are remembered at their loads' sites as the loads
// remember them.
bool lru_hit_plan(const RuntimeContext& ctx, const Frame& frame, const Value* fast, std::uint64_t fast_count,
                  SiteEntry* sites, const CodeObject& code, LruBody body, LruHit& out);
// The same for a frame whose call found no entry for its key (`miss`, noted when the call's plan
// held, nothing run since but the frame's entry): the plan, given the frame's tuple and empty
// dict, which the binding of the wrapper's *args and **kwds gave it.
inline LruHit& lru_missed_plan(LruMiss& miss, const Value* fast) {
    miss.plan.key = fast[0];
    miss.plan.kwds = fast[1];
    return miss.plan;
}

// The steps of a wrapper's call that finds its key, by body: its instructions run, from the
// first to the return (a bound's seven more: `del cache[key]; cache[key] = result`).
inline constexpr std::uint64_t kLruHitSteps[3] = {0, 31, 38};

// A call of a maxsize None wrapper (`rec`'s function, its code's sites `sites`) with the
// positional values `args` and no keywords, taken whole when it finds its key: the frame the
// call would enter (its tuple of `args` and its empty dict, which nothing else sees), as
// `lru_hit_plan` would plan it, then the hit's instructions, all charged at once as they charge
// (the objects the call and `cache.get`'s load make are left unbuilt, the steps of the
// instructions up to `cache.get`'s call charged with it), `stats[0] += 1` made; the value
// found in `result`. False, with nothing charged or changed, for any other call (a miss among
// them), which enters the frame (a miss then in `miss`). The caller has charged the steps before
// the call and charges the hit's others (`kLruHitSteps`); the budget keeps room for `spare` more
// units after the hit's charges, or the call is left to the frame.
bool lru_hit_at_call(RuntimeContext& ctx, const FunctionRecord& rec, SiteEntry* sites, std::span<const Value> args,
                     std::uint64_t spare, Value& result, LruMiss& miss, LruPlanMemo& memo);
// The same for a bound's wrapper, whose hit moves the key's entry to the end: the call's tuple
// is made (the stored key from then on; its dict and `cache.get`'s bound method are left
// unbuilt), `del cache[key]` and `cache[key] = result` charged and made as the frame's
// instructions make them (`lru_store_moved` for the store), when none of their charges would
// be refused and the entry's growth would not collect.
bool lru_moved_hit_at_call(RuntimeContext& ctx, const FunctionRecord& rec, SiteEntry* sites,
                           std::span<const Value> args, std::uint64_t spare, Value& result, LruMiss& miss,
                           LruPlanMemo& memo);

// The bound value of the closure's name that the wrapper's load at `ip` reads, as `lru_hit_plan`
// reads the others (the frame's as it was planned): false when unbound or not a slot of the
// frame's scope.
bool lru_closure_value(const RuntimeContext& ctx, const Frame& frame, SiteEntry* sites, const CodeObject& code,
                       std::size_t ip, Value& out, std::uint32_t* at = nullptr);

// The sites of a wrapper body's item stores (its code's sites) marked with this kind, the body
// in `symbol`: the loop makes each through `lru_store_moved`, whatever loop entered the frame.
inline constexpr std::uint32_t kLruStoreSiteKind = 25;
// `lru_body_of` a code whose sites are `sites` (null: none), read from its marked stores after
// the first time; a wrapper body's item stores that no other site kind claims are marked then.
LruBody lru_body_marked(const CodeObject& code, SiteEntry* sites);

// A wrapper's `cache[key] = result` (a bound's hit's right after its `del cache[key]` removed
// the key's entry, or a miss's after the call), the store's operands on the stack as its
// instruction takes them: `store_subscript_fast`'s store, its lookup made at once when the key is
// an exact tuple that keeps its hash and no entry of the table has that hash (the store then adds
// the entry at the same charges, none to compare).
FastSubscript lru_store_moved(RuntimeContext& ctx, ValueStack& stack, PyError& error);

// `stats[i] += 1` (a hit's 0, a miss's 1), as the loop's fused `x[i] op= k` makes it: false,
// with nothing changed, when the list or its item does not allow it (`lru_countable`).
bool lru_count(Heap& heap, Value stats, std::size_t i);
bool lru_countable(const Heap& heap, Value stats, std::size_t i);

}  // namespace tw::py::vm
