#include "python/vm/instance_hash.h"

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/value_access.h"
#include "python/types/hash_values.h"
#include "python/vm/classes.h"
#include "python/vm/engine.h"
#include "python/vm/exec_state.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

// The dunder site that remembers what hashing the instances of a type calls: at a slot number past
// every real one and past the one `binds_neither` takes, marked with its own symbol.
constexpr std::uint32_t kHashSiteSlot = kDunderSlotCount + 1;
constexpr std::uint32_t kHashSite = 0xFFFFFF01u;
// Its kinds: `value` the plain __hash__ function to enter; no __hash__ slot, so the identity hash;
// any other way to hash (py_hash's); object.__hash__ bound in the class (the identity hash
// through a native call).
// The two identity kinds come last, told apart from the others by one comparison.
constexpr std::uint32_t kPlainHash = 1, kOtherHash = 2, kIdentityHash = 3, kObjectHash = 4;

// Whether `v` is object.__hash__, the native method.
bool is_object_hash(Value v) {
    if (!v.is_native() || v.native_kind() != NativeKind::NativeMethod) return false;
    const NativeFunction* row = definition_registry_get(v.native_index());
    return row && row->owner == "object" && row->name == "__hash__";
}

// How py_hash hashes the plain instances of `type` (a program class's, `cls` its class), with
// `method` the plain function of one parameter it calls. It checks what py_hash checks before its
// call: a class object, no data class without a __hash__ of its own, then the __hash__ slot.
std::uint32_t hash_kind(RuntimeContext& ctx, TypeId type, Value cls, Value& method) {
    const ClassRecord* record = class_record_of(ctx.heap, cls);
    const TypeRegistry& types = interp(ctx).types;
    if (!record || (record->dataclass && !record->namespace_.get(types.dunder_symbols()[std::size_t(DunderSlot::Hash)])))
        return kOtherHash;
    auto entry = types.slot(type, DunderSlot::Hash);
    if (!entry) return kOtherHash;
    const SlotEntry* e = *entry;
    if (!e || (e->kind != SlotKind::Callable && e->kind != SlotKind::Unary)) return kIdentityHash;
    if (e->kind != SlotKind::Callable) return kOtherHash;
    if (is_object_hash(e->value)) return kObjectHash;
    const PlainCallee target = plain_callee(ctx.heap, e->value, 1);
    if (!target.rec || target.receiver.is_present() || target.rec->code->plain_shape != PlainShape::Exact)
        return kOtherHash;
    method = target.fn;
    return kPlainHash;
}

}  // namespace

PyResult<std::optional<std::int64_t>> program_instance_hash(RuntimeContext& ctx, Value v) {
    Heap& heap = ctx.heap;
    const HeapSlot* s = heap.get_if_object(v);
    if (!s || s->kind() != HeapObjectKind::Object || s->type_id < kFirstProgramType || !ctx.interpreter)
        return std::optional<std::int64_t>();
    Interpreter& in = *ctx.interpreter;
    const TypeId type = s->type_id;
    const std::uint64_t key = in.type_site_key(type);
    // A class attribute stored (the mark of a data class follows one) starts a new epoch.
    const Interpreter::DunderSite* found = in.find_dunder_site(type, kHashSiteSlot, key, kHashSite);
    if (!found) [[unlikely]] {
        auto rec = in.types.get(type);
        if (!rec || (*rec)->origin != TypeOrigin::Program || (*rec)->class_value.is_absent())
            return std::optional<std::int64_t>();
        const Value cls = (*rec)->class_value;
        Value method;
        const std::uint32_t kind = hash_kind(ctx, type, cls, method);
        Interpreter::DunderSite& fill = in.dunder_site_to_fill(type, kHashSiteSlot, kHashSite);
        fill = Interpreter::DunderSite{key, kHashSite, kind, cls, method};
        found = &fill;
    }
    const Interpreter::DunderSite& site = *found;
    if (site.kind >= kIdentityHash) {
        // py_hash's unit and the class its lookup roots; then a plain instance is no number, text
        // or native value, so the builtin hash is its identity. object.__hash__ answers the same
        // after its immediate call's unit for the instance, which the call roots.
        auto identity = heap.object_identity(v);
        if (!identity || !*identity) return std::optional<std::int64_t>();
        TRY_DO(python_charge_work(ctx.machine.meter, 1));
        heap.push_root(site.cls);
        if (site.kind == kObjectHash) {
            TRY_DO(python_charge_work(ctx.machine.meter, 1));
            heap.push_root(v);
        }
        return std::optional(std::int64_t(**identity));
    }
    if (site.kind != kPlainHash) return std::optional<std::int64_t>();
    // The function's record, read again from the function the class holds, still taking just
    // the instance.
    const FunctionRecord* rec = exact_plain_record(heap, site.value, 1);
    if (!rec) return std::optional<std::int64_t>();
    // py_hash's unit, the class its lookup roots, then the call as the immediate call enters it.
    TRY_DO(python_charge_work(ctx.machine.meter, 1));
    heap.push_root(site.cls);
    const Value self = v;
    TRY_ASSIGN(result, exact_plain_call(ctx, *rec, site.value, std::span<const Value>(&self, 1)));
    if (result.is_int()) [[likely]] {
        const std::int64_t h = result.as_int();
        return std::optional(h == -1 ? std::int64_t(-2) : h);
    }
    TRY_ASSIGN(h, py_hash_of_result(heap, result));
    return std::optional(h);
}

}  // namespace tw::py::vm
