#include "python/vm/lru_wrapper.h"

#include <span>
#include <variant>
#include <vector>

#include "kernel/machine.h"
#include "python/front/ast.h"
#include "python/heap/error.h"
#include "python/heap/mapping.h"
#include "python/types/hash_values.h"
#include "python/vm/dict_calls.h"
#include "python/vm/method_calls.h"

namespace tw::py::vm {

namespace {

// One expected instruction: its operation and, where the hit path depends on it, its operand
// (a local slot, a jump target, a count) and its flag. Names are checked apart: the same name
// wherever the body reads it.
struct Expected {
    PyOpcode op;
    std::int64_t a = -1;  // -1: any
    std::int16_t flag = -1;
};

constexpr std::int16_t kNot = std::int16_t(UnaryOperator::Not);
constexpr std::int16_t kIsNot = std::int16_t(CompareOperator::IsNot);
constexpr std::int16_t kAdd = std::int16_t(BinaryOperator::Add);

// `key = args if not kwds and not typed else _make_key(args, kwds, typed)`,
// `result = cache.get(key, sentinel)`, `if result is not sentinel:`. Instructions 8 to 12 (the
// `_make_key` call) are not run by a hit.
constexpr Expected kHead[] = {
    {PyOpcode::LoadFast, 1},           {PyOpcode::UnaryOp, -1, kNot},     {PyOpcode::JumpIfFalseOrPop, 5},
    {PyOpcode::LoadName},              {PyOpcode::UnaryOp, -1, kNot},     {PyOpcode::PopJumpIfFalse, 8},
    {PyOpcode::LoadFast, 0},           {PyOpcode::Jump, 13},              {PyOpcode::LoadName},
    {PyOpcode::LoadFast, 0},           {PyOpcode::LoadFast, 1},           {PyOpcode::LoadName},
    {PyOpcode::Call},                  {PyOpcode::StoreFast, 2},          {PyOpcode::LoadName},
    {PyOpcode::LoadMethod},            {PyOpcode::LoadFast, 2},           {PyOpcode::LoadName},
    {PyOpcode::CallMethod},            {PyOpcode::StoreFast, 3},          {PyOpcode::LoadFast, 3},
    {PyOpcode::LoadName},              {PyOpcode::CompareOp, -1, kIsNot}, {PyOpcode::PopJumpIfFalse},
};
// A miss's `stats[1] += 1`, then `user_function(*args, **kwds)`'s loads and call.
constexpr Expected kMissCall[] = {
    {PyOpcode::LoadName}, {PyOpcode::LoadConst},          {PyOpcode::Copy, 2},     {PyOpcode::Copy, 2},
    {PyOpcode::LoadSubscr}, {PyOpcode::LoadConst},        {PyOpcode::InplaceOp, -1, kAdd}, {PyOpcode::Swap, 3},
    {PyOpcode::Swap, 2},  {PyOpcode::StoreSubscr},        {PyOpcode::LoadName},    {PyOpcode::LoadFast, 0},
    {PyOpcode::LoadFast, 1}, {PyOpcode::Call},
};
// maxsize None's miss after its call: `result = ...`, `cache[key] = result`, `return result`.
constexpr Expected kMissTail[] = {
    {PyOpcode::StoreFast, 3}, {PyOpcode::LoadFast, 3}, {PyOpcode::LoadName},     {PyOpcode::LoadFast, 2},
    {PyOpcode::StoreSubscr},  {PyOpcode::LoadFast, 3}, {PyOpcode::ReturnValue},
};
static_assert(kLruMissTailAt == kLruMissAt[std::size_t(LruBody::Unbounded)] + std::size(kMissCall));
// The bound's `del cache[key]; cache[key] = result`.
constexpr Expected kMoveToEnd[] = {
    {PyOpcode::LoadName},  {PyOpcode::LoadFast, 2},  {PyOpcode::DeleteSubscr}, {PyOpcode::LoadFast, 3},
    {PyOpcode::LoadName},  {PyOpcode::LoadFast, 2},  {PyOpcode::StoreSubscr},
};
// `stats[i] += 1` (then `return result` for a hit).
constexpr Expected kCountAndReturn[] = {
    {PyOpcode::LoadName}, {PyOpcode::LoadConst},          {PyOpcode::Copy, 2},    {PyOpcode::Copy, 2},
    {PyOpcode::LoadSubscr}, {PyOpcode::LoadConst},        {PyOpcode::InplaceOp, -1, kAdd}, {PyOpcode::Swap, 3},
    {PyOpcode::Swap, 2},  {PyOpcode::StoreSubscr},        {PyOpcode::LoadFast, 3}, {PyOpcode::ReturnValue},
};

bool matches(std::span<const Instruction> code, std::size_t at, std::span<const Expected> expected) {
    if (code.size() < at + expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Instruction& in = code[at + i];
        const Expected& e = expected[i];
        if (in.op != e.op || (e.a >= 0 && in.a != std::uint32_t(e.a)) || (e.flag >= 0 && in.flag != std::uint8_t(e.flag)))
            return false;
    }
    return true;
}

bool int_constant(const CodeObject& code, const Instruction& in, std::int64_t value) {
    const CodeConstant& c = code.constants.at(in.a);
    return c.kind == ConstantKind::Int && c.int_value == value;
}

// The bound value the load at `ip` of a closure's name finds among the local slots of the scope
// `ns` (whose slot names are `names`), as the loop's load reads it there first: at the position
// its site remembers, else searched (the site then remembering it, as the load's would); false
// when the scope has no such slot or it is unbound.
[[gnu::always_inline]] inline bool closure_value(const Namespace& ns, const std::vector<Symbol>& names,
                                                 SiteEntry* sites, const std::vector<Instruction>& ins, std::size_t ip,
                                                 Value& out, std::uint32_t* at = nullptr) {
    const std::size_t i = slot_name_index(names.data(), names.size(), ins[ip].a, sites[ip]);
    if (i >= names.size() || i >= ns.slots.size() || ns.slots[i].is_absent()) return false;
    out = ns.slots[i];
    if (at) *at = std::uint32_t(i);
    return true;
}

[[gnu::always_inline]] inline const HeapSlot* plain_builtin(const Heap& heap, Value v, HeapObjectKind kind) {
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->type_id < kBuiltinTypeCount && s->kind() == kind ? s : nullptr;
}

}  // namespace

LruBody lru_body_of(const CodeObject& code) {
    const std::span<const Instruction> ins(code.instructions);
    if (code.kind != CodeKind::FunctionBody || code.has_yield || code.is_async || code.needs_scope ||
        code.vararg_index != 0u || code.kwarg_index != 1u || !code.local_names || code.local_names->size() < 4 ||
        !matches(ins, 0, kHead))
        return LruBody::None;
    // The names: `typed`, `cache` and `sentinel` the same wherever they are read.
    const std::uint32_t typed = ins[3].a, cache = ins[14].a, sentinel = ins[17].a;
    if (ins[11].a != typed || ins[21].a != sentinel) return LruBody::None;
    LruBody body = LruBody::None;
    std::size_t count_at = 0;
    if (matches(ins, 24, kCountAndReturn) && matches(ins, kLruMissTailAt, kMissTail) &&
        ins[kLruMissTailAt + 2].a == cache) {
        body = LruBody::Unbounded, count_at = 24;
    } else if (matches(ins, 24, kMoveToEnd) && ins[24].a == cache && ins[28].a == cache &&
               matches(ins, 31, kCountAndReturn)) {
        body = LruBody::Bounded, count_at = 31;
    }
    const std::size_t miss_at = kLruMissAt[std::size_t(body)];
    if (body == LruBody::None || !int_constant(code, ins[count_at + 1], 0) ||
        !int_constant(code, ins[count_at + 5], 1) || ins[23].a != miss_at || !matches(ins, miss_at, kMissCall) ||
        ins[miss_at].a != ins[count_at].a || !int_constant(code, ins[miss_at + 1], 1) ||
        !int_constant(code, ins[miss_at + 5], 1))
        return LruBody::None;
    return body;
}

namespace {

// The instructions that load the closure's names a hit reads: `typed`, `cache`, `sentinel` and
// `stats` (the body's `stats[0] += 1`).
constexpr std::size_t closure_loads(LruBody body, std::size_t k) {
    constexpr std::size_t unbounded[4] = {3, 14, 17, 24}, bounded[4] = {3, 14, 17, 31};
    return body == LruBody::Bounded ? bounded[k] : unbounded[k];
}

// `lru_hit_plan`'s reading of the closure's names (bound in the scope `scope_value` the frame
// runs in, whose loads read its slots) and of the sites of `cache.get`'s load and call; the
// plan kept in `memo` when there is one.
[[gnu::always_inline]] inline bool closure_plan(const Heap& heap, Value scope_value, SiteEntry* sites,
                                                const CodeObject& code, LruBody body, LruHit& out,
                                                LruPlanMemo* memo = nullptr) {
    const HeapSlot* scope = heap.get_if_object(scope_value);
    const NamespacePayload* ns = scope ? std::get_if<NamespacePayload>(&scope->object) : nullptr;
    if (!ns || ns->scope->names_tag() != 0) return false;
    const std::vector<Instruction>& ins = code.instructions;
    const std::vector<Symbol>* names = ns->scope->slot_names.get();
    Value typed;
    std::uint32_t at[4];
    if (!names || !closure_value(*ns->scope, *names, sites, ins, closure_loads(body, 0), typed, &at[0]) ||
        !closure_value(*ns->scope, *names, sites, ins, closure_loads(body, 1), out.cache, &at[1]) ||
        !closure_value(*ns->scope, *names, sites, ins, closure_loads(body, 2), out.sentinel, &at[2]) ||
        !closure_value(*ns->scope, *names, sites, ins, closure_loads(body, 3), out.stats, &at[3]))
        return false;
    // `not typed` read in line; a sentinel that `is not` tells apart by identity alone.
    if (!typed.is_bool() || typed.as_bool() || !out.sentinel.is_object()) return false;
    // `cache.get` at a site that holds the builtin dict's get, its call at a plain call site.
    const HeapSlot* cache = plain_builtin(heap, out.cache, HeapObjectKind::Dict);
    if (!cache || cache->type_id != type_id(BuiltinType::Dict)) return false;
    const SiteEntry& load = sites[kLruGetAt];
    const SiteEntry& call = sites[kLruGetAt + 3];
    if (load.kind != 7 || load.symbol != ins[kLruGetAt].a || load.key != std::uint64_t(cache->type_id) << 32 ||
        load.value != dict_lookup_methods().get || call.kind != kPlainCallSiteKind || call.symbol != 3)
        return false;
    out.get = load.value;
    out.load_units = load.slot;
    if (memo) {
        memo->code = &code;
        memo->sites = sites;
        memo->scope = ns->scope.get();
        memo->names = names;
        memo->closure = scope_value;
        const Value values[4] = {typed, out.cache, out.sentinel, out.stats};
        for (std::size_t k = 0; k < 4; ++k) {
            memo->at[k] = at[k];
            memo->values[k] = values[k];
        }
        memo->get = load.value;
        memo->load_units = load.slot;
        memo->get_key = load.key;
        memo->get_symbol = load.symbol;
        memo->user_at = LruPlanMemo::kNoPosition;
    }
    return true;
}

// The plan `memo` kept, when it holds for a call of `rec` whose code's sites are `sites` (see
// `LruPlanMemo`): then in `out` as `closure_plan` would make it.
[[gnu::always_inline]] inline bool kept_plan(const Heap& heap, const FunctionRecord& rec, const SiteEntry* sites,
                                             const LruPlanMemo& memo, LruHit& out) {
    if (memo.code != rec.code.get() || memo.sites != sites || memo.closure != rec.closure) return false;
    const HeapSlot* scope = heap.get_if_object(memo.closure);
    const NamespacePayload* ns = scope ? std::get_if<NamespacePayload>(&scope->object) : nullptr;
    if (!ns || ns->scope.get() != memo.scope) return false;
    const Namespace& space = *ns->scope;
    if (space.names_tag() != 0 || space.slot_names.get() != memo.names) return false;
    const std::size_t bound = space.slots.size();
    for (std::size_t k = 0; k < 4; ++k)
        if (memo.at[k] >= bound || space.slots[memo.at[k]] != memo.values[k]) return false;
    const SiteEntry& load = sites[kLruGetAt];
    const SiteEntry& call = sites[kLruGetAt + 3];
    if (load.kind != 7 || load.symbol != memo.get_symbol || load.key != memo.get_key || load.value != memo.get ||
        load.slot != memo.load_units || call.kind != kPlainCallSiteKind || call.symbol != 3)
        return false;
    out.cache = memo.values[1];
    out.sentinel = memo.values[2];
    out.stats = memo.values[3];
    out.get = memo.get;
    out.load_units = memo.load_units;
    return true;
}

// The list `stats` when `stats[i] += 1` is one that `lru_count` makes (`sum` the new count).
[[gnu::always_inline]] inline const HeapSlot* countable(const Heap& heap, Value stats, std::size_t i, std::int64_t& sum) {
    const HeapSlot* s = plain_builtin(heap, stats, HeapObjectKind::List);
    if (!s) return nullptr;
    const std::vector<Value>& items = std::get<ListPayload>(s->object).items;
    return items.size() > i && items[i].is_int() && !__builtin_add_overflow(items[i].as_int(), std::int64_t(1), &sum)
               ? s
               : nullptr;
}

// `lru_count`, in line.
[[gnu::always_inline]] inline bool count_in_line(Heap& heap, Value stats, std::size_t i) {
    std::int64_t r;
    const HeapSlot* s = countable(heap, stats, i, r);
    if (!s) return false;
    const Value stored = Value::from_int(r);
    std::get<ListPayload>(heap.slot_mut_storing(s, stored).object).items[i] = stored;
    return true;
}

// The wrapper `rec` whose call `lru_hit_at_call` or `lru_moved_hit_at_call` may take: its frame
// would run in its closure (not its globals) with its fast locals the call's tuple and an empty
// dict, so that `not kwds` holds; the plan of its closure's names in `hit`.
[[gnu::always_inline]] inline bool call_plan(const Heap& heap, const FunctionRecord& rec, SiteEntry* sites,
                                             LruBody body, LruHit& hit, LruPlanMemo& memo) {
    const CodeObject& code = *rec.code;
    if (!sites || rec.closure == rec.globals || code.has_required_kwonly ||
        rec.defaults.size() != code.default_indices.size())
        return false;
    if (kept_plan(heap, rec, sites, memo, hit)) [[likely]]
        return true;
    memo.code = nullptr;
    return closure_plan(heap, rec.closure, sites, code, body, hit, &memo);
}

// Whether `found` is no entry for the key, then noted in `miss` (whose plan the call made).
[[gnu::always_inline]] inline bool noted_miss(const FreshKeyFound& found, LruMiss& miss) {
    if (!found.value.is_absent()) [[likely]]
        return false;
    miss.hash = found.hash;
    miss.seen = true;
    return true;
}

}  // namespace

[[gnu::flatten]] bool lru_hit_plan(const RuntimeContext& ctx, const Frame& frame, const Value* fast, std::uint64_t fast_count,
                  SiteEntry* sites, const CodeObject& code, LruBody body, LruHit& out) {
    const Heap& heap = ctx.heap;
    if (!sites || fast_count < 4 || frame.own_scope || frame.class_body || frame.scope == frame.globals) return false;
    // No keywords: `not kwds` read in line, as for any plain dict.
    const HeapSlot* kwds = heap.get_if_object(fast[1]);
    if (!kwds || kwds->type_id >= kFirstProgramType || kwds->kind() != HeapObjectKind::Dict ||
        std::get<DictPayload>(kwds->object).table->live_count != 0)
        return false;
    if (!closure_plan(heap, frame.scope, sites, code, body, out)) return false;
    out.key = fast[0];
    out.kwds = fast[1];
    return true;
}

[[gnu::flatten]] bool lru_hit_at_call(RuntimeContext& ctx, const FunctionRecord& rec, SiteEntry* sites, std::span<const Value> args,
                     std::uint64_t spare, Value& result, LruMiss& miss, LruPlanMemo& memo) {
    Heap& heap = ctx.heap;
    // The plan made in the miss's, which its frame takes when the key is not found.
    LruHit& hit = miss.plan;
    if (!call_plan(heap, rec, sites, LruBody::Unbounded, hit, memo)) return false;
    // The key found, and `stats[0] += 1` one the fused path makes; then the charges, all at once.
    const std::optional<FreshKeyFound> found = dict_find_fresh_int_tuple(ctx, hit.cache, args);
    std::int64_t count;
    if (!found || noted_miss(*found, miss) || found->value == hit.sentinel || !countable(heap, hit.stats, 0, count))
        return false;
    std::uint64_t work;
    if (__builtin_add_overflow(hit.load_units + kLruStepsToGet + 3, 2 + found->units, &work) ||
        !heap.try_dropped_star_call_and_bound_method(args.size(), work, spare, ctx.machine.meter))
        return false;
    count_in_line(heap, hit.stats, 0);
    result = found->value;
    return true;
}

[[gnu::flatten]] bool lru_moved_hit_at_call(RuntimeContext& ctx, const FunctionRecord& rec, SiteEntry* sites,
                                            std::span<const Value> args, std::uint64_t spare, Value& result,
                                            LruMiss& miss, LruPlanMemo& memo) {
    Heap& heap = ctx.heap;
    LruHit& hit = miss.plan;
    if (!ctx.interpreter || !call_plan(heap, rec, sites, LruBody::Bounded, hit, memo)) return false;
    const std::optional<FreshKeyFound> found = dict_find_fresh_int_tuple(ctx, hit.cache, args);
    std::int64_t count;
    if (!found || noted_miss(*found, miss) || found->value == hit.sentinel || !countable(heap, hit.stats, 0, count))
        return false;
    // `del cache[key]; cache[key] = result` of the tuple made, which the cache keeps: the del's
    // lookup is the get's, kept (its hash and candidates paid again), then the entry's bytes
    // released; the store's lookup finds the hash the tuple keeps (its units) and no candidate,
    // as `lru_store_moved` takes it, then the entry's bytes grown back. Another entry of the
    // hash, or a collection the growth may start, leaves the call to the frame.
    DictTable* table = dict_table_of(const_cast<HeapObject&>(heap.get_if_object(hit.cache)->object));
    bool other = false;
    table->find_candidate(found->hash, [&](std::uint64_t i) { return other = i != found->slot; });
    const std::uint64_t n = args.size(), store_units = 1 + n;
    std::uint64_t work, later, room;
    if (other || __builtin_add_overflow(hit.load_units + kLruStepsToGet + 3, 2 + found->units, &work) ||
        __builtin_add_overflow(found->units, store_units, &later) || __builtin_add_overflow(later, spare, &room))
        return false;
    ResourceMeter& meter = ctx.machine.meter;
    const Value key = heap.try_star_call_tuple_and_dropped(args, work, room, kDictEntryBytes, meter);
    if (!key.is_present()) return false;
    // The hash the get's lookup keeps in the tuple, and the lookup it keeps for the del, which
    // takes its key back.
    keep_flat_hash(heap, *std::get_if<TuplePayload>(&heap.get_if_object(key)->object), {std::int64_t(found->hash), 1 + n});
    Interpreter::DictKeyHit& last = ctx.interpreter->last_dict_key_hit;
    last.keep(hit.cache, key, table->slots[found->slot].key, table, found->slot, found->hash, 1 + n, found->compared,
              true);
    last.key = Value();
    meter.charge_with_room(found->units, 0);
    // The entry's bytes that the del gives back and the store takes again leave every count as
    // it was when none of the counts the del lowers is below them (none saturates): then the
    // dict keeps them.
    const HeapSlot* d = heap.get_if_object(hit.cache);
    const bool keep = d->modeled_size >= kDictEntryBytes && heap.total_bytes() >= kDictEntryBytes &&
                      (d->young() ? heap.young_bytes() : heap.old_bytes()) >= kDictEntryBytes &&
                      meter.memory_current() >= kDictEntryBytes;
    if (keep) dict_remove_slot_keeping_bytes(heap, hit.cache, found->slot);
    else dict_remove_slot(heap, meter, hit.cache, found->slot);
    meter.charge_with_room(store_units, 0);
    const HeapSlot* grown = keep ? heap.get_if_object(hit.cache)
                                 : heap.grow_without_collection(heap.get_if_object(hit.cache), kDictEntryBytes, meter);
    DictTable* t = dict_table_of(const_cast<HeapObject&>(grown->object));
    heap.slot_mut_tail_storing(grown, t->slots.size(), key, found->value);
    t->push(DictSlot{found->hash, key, found->value});
    count_in_line(heap, hit.stats, 0);
    result = found->value;
    return true;
}

bool lru_closure_value(const RuntimeContext& ctx, const Frame& frame, SiteEntry* sites, const CodeObject& code,
                       std::size_t ip, Value& out, std::uint32_t* at) {
    const HeapSlot* scope = ctx.heap.get_if_object(frame.scope);
    const NamespacePayload* ns = scope ? std::get_if<NamespacePayload>(&scope->object) : nullptr;
    const std::vector<Symbol>* names = ns ? ns->scope->slot_names.get() : nullptr;
    return names && ns->scope->names_tag() == 0 &&
           closure_value(*ns->scope, *names, sites, code.instructions, ip, out, at);
}

LruBody lru_body_marked(const CodeObject& code, SiteEntry* sites) {
    const std::span<const Instruction> ins(code.instructions);
    // The miss's `stats[1] += 1` store, which both bodies have.
    for (const LruBody b : {LruBody::Unbounded, LruBody::Bounded})
        if (const std::size_t at = kLruMissAt[std::size_t(b)] + 9;
            sites && at < ins.size() && ins[at].op == PyOpcode::StoreSubscr && sites[at].kind == kLruStoreSiteKind)
            return LruBody(sites[at].symbol);
    const LruBody body = lru_body_of(code);
    if (body == LruBody::None || !sites) return body;
    // Its `stats[i] += 1` stores too: a list's store goes on to `store_subscript_fast` at once.
    for (std::size_t i = 0; i < ins.size(); ++i)
        if (ins[i].op == PyOpcode::StoreSubscr && sites[i].kind == 0) {
            sites[i].kind = kLruStoreSiteKind;
            sites[i].symbol = std::uint32_t(body);
        }
    return body;
}

FastSubscript lru_store_moved(RuntimeContext& ctx, ValueStack& stack, PyError& error) {
    Heap& heap = ctx.heap;
    const Value key = stack.back(), container = stack[stack.size() - 2], value = stack[stack.size() - 3];
    const HeapSlot* s = plain_builtin(heap, container, HeapObjectKind::Dict);
    const HeapSlot* k = heap.get_if_object(key);
    if (!s || s->type_id != type_id(BuiltinType::Dict) || !k || !ctx.interpreter)
        return store_subscript_fast(ctx, stack, error);
    // A lookup kept of this key in this dict is the general store's to take.
    const Interpreter::DictKeyHit& last = ctx.interpreter->last_dict_key_hit;
    if (last.key == key && last.dict == container) return store_subscript_fast(ctx, stack, error);
    const std::optional<ImmediateTupleHash> h = kept_tuple_hash(heap, *k);
    if (!h) return store_subscript_fast(ctx, stack, error);
    const DictTable& table = *dict_table_of(const_cast<HeapObject&>(s->object));
    bool candidate = false;
    table.find_candidate(std::uint64_t(h->hash), [&](std::uint64_t) { return candidate = true; });
    if (candidate) return store_subscript_fast(ctx, stack, error);
    // The lookup's charges (the hash, no candidate), then the new entry's bytes, which may collect
    // (the operands are still on the stack), before the table changes.
    ResourceMeter& meter = ctx.machine.meter;
    const std::size_t below = stack.size() - 3;
    if (!meter.charge_cpu(h->units) || !meter.charge_cpu(0)) [[unlikely]] {
        stack.resize(below);
        error = PyError::unsupported(std::string(kResourceLimitText));
        return FastSubscript::Failed;
    }
    const HeapSlot* grown = heap.grow_without_collection(s, kDictEntryBytes, meter);
    if (!grown) {
        auto general = heap.grow_object_size(container, kDictEntryBytes, ctx.roots, meter);
        if (!general) [[unlikely]] {
            stack.resize(below);
            error = std::move(general.error());
            return FastSubscript::Failed;
        }
        grown = *general;
    }
    stack.resize(below);
    DictTable* t = dict_table_of(const_cast<HeapObject&>(grown->object));
    heap.slot_mut_tail_storing(grown, t->slots.size(), key, value);
    t->push(DictSlot{std::uint64_t(h->hash), key, value});
    return FastSubscript::Charged;
}

bool lru_countable(const Heap& heap, Value stats, std::size_t i) {
    std::int64_t r;
    return countable(heap, stats, i, r) != nullptr;
}

bool lru_count(Heap& heap, Value stats, std::size_t i) { return count_in_line(heap, stats, i); }

}  // namespace tw::py::vm
