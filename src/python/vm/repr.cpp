/*
 * Builds the repr text of Python values. py_repr asks the type's Repr slot and falls back to
 * py_container_repr, whose containers render their elements through the same dispatch;
 * py_repr_fresh and py_repr_guarded instead print builtin forms at every level without asking that
 * slot. The nested calls share a ReprVisited, the ids of the objects being printed: an object is
 * entered before its contents are rendered and left afterwards, also on failure, which turns
 * cycles into markers and bounds the depth. Values held on the host side are rooted while nested
 * reprs run, and work and text memory are charged to the meter along the way.
 */
#include "python/vm/repr.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/stack.h"
#include "kernel/machine.h"
#include "python/vm/protocol_support.h"
#include "python/vm/root_methods.h"
#include "python/front/definitions.h"
#include "python/front/text_forms.h"
#include "python/heap/heap.h"
#include "python/objects/float_text.h"
#include "python/objects/instance.h"
#include "python/objects/truth.h"
#include "python/objects/value_access.h"
#include "python/vm/exec_state.h"
#include "python/vm/runtime_context.h"
#include "python/vm/slot_call.h"

namespace tw::py {

using protocol::charge_native;
using protocol::meter_of;
using protocol::types_of;

namespace {


// Start of the addresses shown in reprs. They are computed from heap slot indexes by
// heap_object_address, so no host pointer appears in the text.
constexpr std::uint64_t kAddressBase = 0x7f0000000000ull;
// Only handed to the error that reports the limit; the test itself is made by
// py_int_exceeds_str_digits, so the two have to agree.
constexpr std::uint64_t kMaxIntStrDigits = 4300;

// Raised by ReprVisited::enter when too many objects are open at once, as Python does for
// containers nested too deeply.
PyError recursion_error() {
    return PyError::exception("RecursionError", "maximum recursion depth exceeded while getting the repr of an object");
}


// The text of `__module__` in a class namespace when it is a str.
std::optional<std::string> class_module(const Heap& heap, const ClassRecord& rec) {
    const Value* v = namespace_get_by_name(rec.namespace_, heap.symbols, "__module__");
    if (!v) return std::nullopt;
    auto text = str_view(heap, *v);
    // Both a failed read and a value that is not a str count as having no module, so a class with
    // an odd `__module__` still gets a repr.
    if (!text || !*text) return std::nullopt;
    return std::string(**text);
}

std::string class_repr(const Heap& heap, const ClassRecord& rec) {
    auto module = class_module(heap, rec);
    // A nested class shows its qualified name.
    const std::string& name = rec.qualname.empty() ? rec.name : rec.qualname;
    // A class Inner nested in Outer of module m gives "<class 'm.Outer.Inner'>"; for module
    // "builtins", or without a module, the prefix is dropped.
    if (module && *module != "builtins") return fmt::format("<class '{}.{}'>", *module, name);
    return fmt::format("<class '{}'>", name);
}

// The marker printed for a container met again inside its own representation.
std::string_view cycle_marker(HeapObjectKind k) {
    // Asked for the kind of an object whose id is already in the visited list. Namespace dicts,
    // mapping proxies and dict views write their own markers when they are printed by
    // py_container_repr.
    switch (k) {
        case HeapObjectKind::List: return "[...]";
        case HeapObjectKind::Tuple: return "(...)";
        case HeapObjectKind::Slice: return "slice(...)";
        case HeapObjectKind::Dict:
        case HeapObjectKind::DefaultDict:
        case HeapObjectKind::NamespaceDict: return "{...}";
        case HeapObjectKind::Set: return "set(...)";
        case HeapObjectKind::FrozenSet: return "frozenset(...)";
        case HeapObjectKind::Range: return "range(...)";
        case HeapObjectKind::MappingProxy: return "mappingproxy(...)";
        case HeapObjectKind::Object: return "<object ...>";
        case HeapObjectKind::Str: return "<str ...>";
        case HeapObjectKind::Bytes: return "<bytes ...>";
        case HeapObjectKind::ByteArray: return "<bytearray ...>";
        case HeapObjectKind::Exception: return "<exception ...>";
        case HeapObjectKind::BigInt: return "<int ...>";
        case HeapObjectKind::Complex: return "<complex ...>";
        case HeapObjectKind::Float: return "<float ...>";
        case HeapObjectKind::Function: return "<function ...>";
        case HeapObjectKind::Class: return "<class ...>";
        case HeapObjectKind::BoundMethod: return "<bound method ...>";
        case HeapObjectKind::GenericAlias: return "<generic alias ...>";
        case HeapObjectKind::CallableIterator: return "<callable_iterator ...>";
        case HeapObjectKind::Generator: return "<generator ...>";
        case HeapObjectKind::Module: return "<module ...>";
        case HeapObjectKind::Namespace: return "<scope ...>";
        case HeapObjectKind::DictView: return "<dict view ...>";
        case HeapObjectKind::Registered: return "<value ...>";
        case HeapObjectKind::NativeObject: return "<native ...>";
        case HeapObjectKind::Property: return "<property ...>";
        case HeapObjectKind::StaticMethod: return "<staticmethod ...>";
        case HeapObjectKind::ClassMethod: return "<classmethod ...>";
        case HeapObjectKind::Super: return "<super ...>";
        default: return "<iterator ...>";
    }
}

// The elements of a list, tuple, set, frozenset or dict (keys and values interleaved for a dict),
// rooted in the current scope: the container may change while a program's `__repr__` runs.
std::vector<Value> container_elements(Heap& heap, const HeapSlot& slot) {
    std::vector<Value> out;
    if (const std::optional<SequenceItems> items = sequence_items(slot.object)) {
        out = items->to_vector();
    } else if (const DictTable* d = dict_table_of(const_cast<HeapObject&>(slot.object))) {
        // Keys take the even places and values the odd ones: three live entries give six values.
        // sequence_repr relies on this when it steps by two.
        out.reserve(d->live_count * 2);
        d->for_each_live([&](const DictSlot& s) { out.push_back(s.key), out.push_back(s.value); });
    } else if (const SetTable* s = set_table_of(const_cast<HeapObject&>(slot.object))) {
        out.reserve(s->live_count);
        s->for_each_live([&](const SetSlot& e) { out.push_back(e.key); });
    }
    for (const Value& v : out) heap.push_root(v);
    return out;
}

using ElementRepr = PyResult<std::string> (*)(RuntimeContext&, Value, ReprVisited&);

// The name of a program class derived from set, frozenset or bytearray, whose instances show it
// around their items ("S({1, 2})", "B(b'x')"); nothing for the builtin types themselves and for
// other kinds, whose subclasses print as their base does.
PyResult<std::optional<std::string>> derived_class_name(RuntimeContext& ctx, Value v, const HeapSlot& slot) {
    const HeapObjectKind kind = slot.kind();
    // A type id below kBuiltinTypeCount is a builtin type itself, which prints without a class
    // name around it.
    if (slot.type_id < kBuiltinTypeCount ||
        (kind != HeapObjectKind::Set && kind != HeapObjectKind::FrozenSet && kind != HeapObjectKind::ByteArray))
        return std::optional<std::string>();
    TRY_ASSIGN(name, py_type_name(ctx.heap, types_of(ctx), v));
    return std::optional(std::move(name));
}

// The room of a container's text that its repr holds without a memory charge.
constexpr std::uint64_t kReprFreeRoom = 4096;

// Lists, tuples, sets, frozensets and dicts, each element through `element`.
PyResult<std::string> sequence_repr(RuntimeContext& ctx, Value v, const HeapSlot& slot, std::uint32_t id,
                                    ReprVisited& visited, ElementRepr element) {
    const HeapObjectKind kind = slot.kind();
    // Looked up before the cycle test because the marker needs it too: a set subclass S met inside
    // itself prints "S(...)", not "set(...)".
    TRY_ASSIGN(derived, derived_class_name(ctx, v, slot));
    if (visited.contains(id)) return derived ? *derived + "(...)" : std::string(cycle_marker(kind));
    // A refused enter adds no id, so returning here without a leave keeps the list balanced.
    TRY_DO(visited.enter(id));
    NativeCallScope scope(ctx);
    RuntimeContext& c = scope.context;
    // The loop below works on this copy and never goes back to the container, so entries added or
    // removed by a program's `__repr__` neither show up nor upset the iteration.
    std::vector<Value> elements = container_elements(c.heap, slot);
    const bool dict = kind == HeapObjectKind::Dict || kind == HeapObjectKind::DefaultDict;
    // A defaultdict shows its factory first (read now: the slot may move while reprs run).
    Value factory;
    if (const auto* dd = std::get_if<DefaultDictPayload>(&slot.object)) {
        factory = dd->default_factory;
        c.heap.push_root(factory);
    }
    // The text grows into room twice its old room at least (with a few bytes spare for the
    // brackets put around it), each growth beyond the first kReprFreeRoom bytes charged before
    // it is made, so that the host holds little more than is charged besides the room it leaves
    // while it moves the text.
    auto room_for = [&](std::string& out, std::uint64_t more) -> PyStatus {
        // The 16 spare bytes hold the longest brackets put around the text in place, "frozenset({"
        // and "})", 13 bytes together, as well as the ", " that the loop appends before it asks
        // for room.
        const std::uint64_t size = out.size() + more + 16;
        if (size <= out.capacity()) return {};
        // With 4000 bytes of text, a capacity of 4096 and 200 more to come, size is 4216 and the
        // room becomes 8192. The part above the free room grows from 0 to 4096, so 4096 bytes and
        // 512 units of work are charged.
        const std::uint64_t room = std::max<std::uint64_t>(size, 2 * std::uint64_t(out.capacity()));
        auto charged = [](std::uint64_t r) { return r > kReprFreeRoom ? r - kReprFreeRoom : 0; };
        const std::uint64_t grown = charged(room) - charged(out.capacity());
        // Fresh room costs the host its first touch and the move of the text: a unit per 8 bytes.
        TRY_DO(python_charge_work(meter_of(c), grown / 8));
        TRY_DO(charge_native(c, grown));
        out.reserve(room);
        return {};
    };
    // A lambda, so that an early return from a TRY macro ends only the body and visited.leave
    // still runs below.
    auto body = [&]() -> PyResult<std::string> {
        // One unit per element, or per pair for a dict, is paid before the loop starts, so a huge
        // container can be refused before any of its text is made.
        TRY_DO(python_charge_work(meter_of(c), dict ? elements.size() / 2 : elements.size()));
        std::string out;
        for (std::size_t i = 0; i < elements.size(); i += dict ? 2 : 1) {
            if (i) out += ", ";
            TRY_ASSIGN(text, element(c, elements[i], visited));
            // Each level copies the texts of the levels inside it: one unit per 32 bytes.
            TRY_DO(python_charge_work(meter_of(c), text.size() / 32));
            TRY_DO(room_for(out, text.size() + 2));
            out += text;
            if (dict) {
                // The value of the pair is rendered only after the key's text has been appended,
                // so two element texts of the same level are not held at once.
                TRY_ASSIGN(value, element(c, elements[i + 1], visited));
                TRY_DO(python_charge_work(meter_of(c), value.size() / 32));
                TRY_DO(room_for(out, value.size() + 2));
                out += ": ";
                out += value;
            }
        }
        return out;
    };
    auto text = body();
    if (text && kind == HeapObjectKind::DefaultDict) {
        // The factory is printed while the dict is still entered, so a factory that leads back to
        // it ends in a marker. With list as factory the result looks like "defaultdict(<class
        // 'list'>, {'a': [1]})"; the braces are added here, which is why the switch below returns
        // this kind as it is.
        auto shown = py_repr_guarded(c, factory, visited);
        if (shown)
            text = "defaultdict(" + *shown + ", {" + *text + "})";
        else
            text = fail(std::move(shown.error()));
    }
    // Leaving on success and failure alike limits the markers to real cycles: with x = [1], the
    // list [x, x] prints "[[1], [1]]", since x is no longer open when it is met the second time.
    visited.leave(id);
    if (!text) return text;
    // Only set and frozenset subclasses get here with a name: an empty S prints "S()", one with
    // items "S({1, 2})".
    if (derived) return elements.empty() ? *derived + "()" : *derived + "({" + *text + "})";
    // The brackets go around the text where it lies (its room has spare bytes for them).
    auto around = [&](std::string_view open, std::string_view close) -> PyResult<std::string> {
        text->insert(0, open);
        text->append(close);
        return std::move(*text);
    };
    switch (kind) {
        case HeapObjectKind::DefaultDict: return text;
        case HeapObjectKind::List: return around("[", "]");
        // A tuple of one element needs its trailing comma, "(1,)", to differ from a value in
        // parentheses.
        case HeapObjectKind::Tuple: return around("(", elements.size() == 1 ? ",)" : ")");
        // An empty set cannot print as "{}", which is the empty dict.
        case HeapObjectKind::Set: return elements.empty() ? std::string("set()") : around("{", "}");
        case HeapObjectKind::FrozenSet:
            return elements.empty() ? std::string("frozenset()") : around("frozenset({", "})");
        default: return around("{", "}");
    }
}

// The kinds that go to sequence_repr. A kind listed here must also be known to container_elements,
// which gives no elements for the others and would make a full container look empty.
bool is_container(HeapObjectKind k) {
    switch (k) {
        case HeapObjectKind::List:
        case HeapObjectKind::Tuple:
        case HeapObjectKind::Set:
        case HeapObjectKind::FrozenSet:
        case HeapObjectKind::Dict:
        case HeapObjectKind::DefaultDict: return true;
        default: return false;
    }
}

// The (name, value) entries behind a namespace dict: a scope's names or an object's attributes.
PyResult<std::vector<std::pair<std::string, Value>>> namespace_dict_entries(RuntimeContext& ctx, Value target) {
    Heap& heap = ctx.heap;
    const HeapSlot* slot = heap.get_if_object(target);
    // A scope keeps names in two places: numbered slots, named by slot_names, and entries found by
    // symbol. Slots come first in the result, and an absent slot, a name not bound at the moment,
    // is left out.
    if (slot && slot->kind() == HeapObjectKind::Namespace) {
        const Namespace& ns = *std::get<NamespacePayload>(slot->object).scope;
        std::vector<std::pair<std::string, Value>> out;
        if (ns.slot_names)
            for (std::size_t i = 0; i < ns.slots.size() && i < ns.slot_names->size(); ++i)
                if (ns.slots[i].is_present()) out.emplace_back(heap.symbols.name_of((*ns.slot_names)[i]), ns.slots[i]);
        for (const NamespaceEntry& e : ns.entries()) out.emplace_back(heap.symbols.name_of(e.symbol), e.value);
        return out;
    }
    // A module's names live in the namespace value it holds, so the call is repeated on that
    // value.
    if (slot && slot->kind() == HeapObjectKind::Module)
        return namespace_dict_entries(ctx, std::get<ModulePayload>(slot->object).namespace_);
    return py_namespace_entries(heap, target);
}

// The (str key, value) pairs behind a mapping proxy: a class namespace or a type's namespace.
PyResult<std::vector<std::pair<std::string, Value>>> proxy_entries(RuntimeContext& ctx, const MappingProxyPayload& p) {
    Heap& heap = ctx.heap;
    const Namespace* ns = nullptr;
    // An absent target means that the proxy names its type by class_id, and the registry's record
    // supplies the namespace; otherwise the target must be a class object, whose own record does.
    if (p.target.is_absent()) {
        TRY_ASSIGN(rec, types_of(ctx).get(p.class_id));
        ns = &rec->namespace_;
    } else if (const HeapSlot* s = heap.get_if_object(p.target); s && s->kind() == HeapObjectKind::Class) {
        ns = &std::get<ClassPayload>(s->object).record->namespace_;
    } else {
        return fail(PyError::unsupported("mappingproxy target is not a class"));
    }
    // Paid by the number of entries before their names are copied into host strings.
    TRY_DO(python_charge_work(meter_of(ctx), ns->entries().size()));
    std::vector<std::pair<std::string, Value>> out;
    for (const NamespaceEntry& e : ns->entries()) out.emplace_back(heap.symbols.name_of(e.symbol), e.value);
    return out;
}

PyResult<std::string> named_entries_repr(RuntimeContext& ctx, const std::vector<std::pair<std::string, Value>>& entries,
                                         ReprVisited& visited, ElementRepr element) {
    NativeCallScope scope(ctx);
    // The entries are held in a host vector, so their values are all rooted before the first
    // element repr can run program code or cause a collection.
    for (const auto& e : entries) scope.context.heap.push_root(e.second);
    TRY_DO(python_charge_work(meter_of(ctx), entries.size()));
    std::string out = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        TRY_ASSIGN(text, element(scope.context, entries[i].second, visited));
        // Names are shown as the str keys they stand for, quoted and escaped: a name x bound to 1
        // gives "{'x': 1}".
        out += py_str_repr(entries[i].first) + ": " + text;
    }
    return out + "}";
}

// Works from the static definition behind a native handle: nothing is looked up in the heap and no
// nested repr is needed, so it takes no visited list.
std::string native_handle_repr(const TypeRegistry& types, const StaticDefinition& d) {
    switch (d.tag) {
        case DefinitionTag::Function: return fmt::format("<built-in function {}>", builtin_function_name(std::uint8_t(d.number)));
        case DefinitionTag::NativeFunction: return fmt::format("<built-in function {}>", d.function->name);
        case DefinitionTag::NativeMethod:
        case DefinitionTag::NativeClassMethod:
            return fmt::format("<method '{}' of '{}' objects>", d.function->name, d.function->owner);
        case DefinitionTag::SlotWrapper:
            // Only owners in the builtin range can be named through builtin_type_name; for other
            // owners the text leaves the type out.
            if (d.owner < kBuiltinTypeCount)
                return fmt::format("<slot wrapper '{}' of '{}' objects>", dunder_name(DunderSlot(d.number)),
                                   builtin_type_name(d.owner));
            return fmt::format("<slot wrapper '{}'>", dunder_name(DunderSlot(d.number)));
        case DefinitionTag::NativeGetter:
            return fmt::format("<attribute '{}' of '{}' objects>", d.getter->name, d.getter->owner);
        case DefinitionTag::BuiltinType: return fmt::format("<class '{}'>", builtin_type_name(d.number));
        case DefinitionTag::ValueKind: return fmt::format("<class '{}'>", d.value_kind->name);
        case DefinitionTag::ExceptionType: {
            const ExceptionClassRow* row = exception_class_by_name(d.name);
            // The module comes from the exception table and is shown unless it is "builtins", the
            // same rule class_repr follows for program classes.
            if (row && row->module != "builtins") return fmt::format("<class '{}.{}'>", row->module, d.name);
            return fmt::format("<class '{}'>", d.name);
        }
        case DefinitionTag::Ellipsis: return "Ellipsis";
        case DefinitionTag::NotImplemented: return "NotImplemented";
        default: (void)types; return "<native object>";
    }
}

}  // namespace

PyResult<std::string> int_text(RuntimeContext& ctx, const BigInt& b) {
    // The digit limit is tested before the conversion, whose cost grows faster than the length of
    // the number; what passes is then charged by its bit length before the text is made.
    if (py_int_exceeds_str_digits(b)) return fail(int_str_digits_limit(kMaxIntStrDigits));
    TRY_DO(python_charge_work(meter_of(ctx), decimal_text_units(b.bit_length())));
    return b.to_decimal();
}

namespace {

// Texts up to this long are quoted within the charge of the operation that asks for them.
constexpr std::uint64_t kQuotedFree = 1024;

// The text of a str, bytes or bytearray, read in place.
std::string_view text_of(const HeapSlot& slot) {
    // The view points into the slot, so it must be fetched again after anything that may collect.
    // The slot has to hold one of the three kinds, since the last std::get throws on any other.
    if (const auto* t = std::get_if<HeapStr>(&slot.object)) return t->text;
    if (const auto* b = std::get_if<BytesPayload>(&slot.object)) return b->bytes;
    return std::get<ByteArrayPayload>(slot.object).bytes;
}

// The quoted form of the text of the str, bytes or bytearray `v`. A long one is paid for by its
// length (a unit per 32 bytes) and by every byte its escapes add (an escape is far slower to
// write than a plain byte), and room is found for it (a collection may make it), before it is made.
PyResult<std::string> quoted_repr(RuntimeContext& ctx, Value v, bool bytes) {
    std::string_view text = text_of(*ctx.heap.get_if_object(v));
    // (Four bytes of output at most for each byte of text.)
    if (text.size() <= (kQuotedFree - 3) / 4) return bytes ? py_bytes_repr(text) : py_str_repr(text);
    const std::uint64_t size = py_quote_text_size(text, bytes);
    if (size > kQuotedFree) {
        // The size the text would have without escapes: its bytes, two quotes and the b of a bytes
        // form. A str of 1000 newlines measures 2002 against a plain 1002, so it pays 62 units for
        // length and 1000 for escapes.
        const std::uint64_t plain = text.size() + 2 + (bytes ? 1 : 0);
        // The sizes are unsigned, so a quoted size below the plain one must not be subtracted.
        const std::uint64_t escapes = size > plain ? size - plain : 0;
        TRY_DO(python_charge_work(meter_of(ctx), size / 32 + escapes));
        TRY_DO(ctx.heap.ensure_room(size, 0, ctx.roots, meter_of(ctx)));
        text = text_of(*ctx.heap.get_if_object(v));  // read again after a collection
    }
    return bytes ? py_bytes_repr(text) : py_str_repr(text);
}

// Builtin forms of heap objects other than the containers.
PyResult<std::string> heap_builtin_repr(RuntimeContext& ctx, Value v, const HeapSlot& slot, std::uint32_t id,
                                        ReprVisited& visited) {
    Heap& heap = ctx.heap;
    const HeapObject& o = slot.object;
    // The kinds answered in this first switch print no nested Python values through this code, so
    // they return without entering the visited list; the others break out to the part below.
    switch (slot.kind()) {
        case HeapObjectKind::Str: return quoted_repr(ctx, v, false);
        case HeapObjectKind::Bytes: return quoted_repr(ctx, v, true);
        case HeapObjectKind::ByteArray: {
            TRY_ASSIGN(derived, derived_class_name(ctx, v, slot));
            TRY_ASSIGN(quoted, quoted_repr(ctx, v, true));
            // The bytes form goes inside the class name: "bytearray(b'x')", or "B(b'x')" for a
            // subclass B.
            return derived.value_or("bytearray") + "(" + quoted + ")";
        }
        case HeapObjectKind::BigInt: return int_text(ctx, *std::get<BigIntPayload>(o).value);
        case HeapObjectKind::Float: return py_float_repr(std::get<FloatPayload>(o).value);
        case HeapObjectKind::Complex: {
            const auto& c = std::get<ComplexPayload>(o);
            return py_complex_repr(c.real, c.imag);
        }
        case HeapObjectKind::Range: {
            const auto& r = std::get<RangePayload>(o);
            // The step is left out when it is 1, so range(0, 5, 1) prints "range(0, 5)".
            if (r.step == 1) return fmt::format("range({}, {})", r.start, r.stop);
            return fmt::format("range({}, {}, {})", r.start, r.stop, r.step);
        }
        case HeapObjectKind::Function: return fmt::format("<function {}>", std::get<FunctionPayload>(o).record->name);
        case HeapObjectKind::Class: return class_repr(heap, *std::get<ClassPayload>(o).record);
        case HeapObjectKind::BoundMethod: return std::string("<bound method>");
        case HeapObjectKind::CallableIterator: return std::string("<callable_iterator>");
        case HeapObjectKind::Generator: return std::string("<generator>");
        case HeapObjectKind::ValuesIterator:
        case HeapObjectKind::SequenceIterator:
        case HeapObjectKind::ReversedIterator:
        case HeapObjectKind::RangeIterator:
        case HeapObjectKind::CountIterator:
        case HeapObjectKind::StreamIterator:
        case HeapObjectKind::ZipIterator:
        case HeapObjectKind::DictIterator: return std::string("<iterator>");
        case HeapObjectKind::Module: return fmt::format("<module '{}'>", std::get<ModulePayload>(o).name);
        case HeapObjectKind::Namespace: return std::string("<scope>");
        case HeapObjectKind::DictView: return std::string("<dict view>");
        case HeapObjectKind::Property: return std::string("<property>");
        case HeapObjectKind::StaticMethod: return std::string("<staticmethod>");
        case HeapObjectKind::ClassMethod: return std::string("<classmethod>");
        case HeapObjectKind::Super: return std::string("<super>");
        // The short form for a proxy met inside builtin forms; py_container_repr prints one with
        // its entries.
        case HeapObjectKind::MappingProxy: return std::string("mappingproxy(...)");
        case HeapObjectKind::Registered: return std::string("<value>");
        case HeapObjectKind::NativeObject: return std::get<NativeObjectPayload>(o).object->repr_text();
        // A handle to a slot already freed is reported as an error, not printed as some value.
        case HeapObjectKind::Free: return fail(PyError::unsupported(Heap::stale_reference_message()));
        default: break;
    }
    // The kinds that hold further values: exceptions, slices, generic aliases, namespace dicts
    // and instances.
    if (visited.contains(id)) return std::string(cycle_marker(slot.kind()));
    TRY_DO(visited.enter(id));
    NativeCallScope scope(ctx);
    RuntimeContext& c = scope.context;
    auto join = [&](const std::vector<Value>& items) -> PyResult<std::string> {
        // All items are rooted before the first is rendered, because the vector is host memory and
        // a nested repr may cause a collection.
        for (const Value& x : items) c.heap.push_root(x);
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ", ";
            TRY_ASSIGN(text, py_repr_guarded(c, items[i], visited));
            out += text;
        }
        return out;
    };
    auto body = [&]() -> PyResult<std::string> {
        switch (slot.kind()) {
            case HeapObjectKind::Exception: {
                TRY_ASSIGN(name, py_type_name(c.heap, types_of(c), v));
                // A copy, so cutting it to the number of arguments to show leaves the exception's
                // own args as they are.
                std::vector<Value> items = std::get<ExceptionPayload>(o).args;
                TRY_ASSIGN(shown, vm::exception_shown_arg_count(c, v, items.size()));
                items.resize(shown);
                TRY_ASSIGN(args, join(items));
                // Unlike a tuple, a single argument has no trailing comma: "ValueError('x')".
                return name + "(" + args + ")";
            }
            case HeapObjectKind::Slice: {
                const auto& s = std::get<SlicePayload>(o);
                // All three parts are printed even when they are None: slice(5) gives "slice(None,
                // 5, None)".
                TRY_ASSIGN(args, join({s.start, s.stop, s.step}));
                return "slice(" + args + ")";
            }
            case HeapObjectKind::GenericAlias: {
                const auto& g = std::get<GenericAliasPayload>(o);
                // The origin goes first, so that one loop prints it and the arguments.
                std::vector<Value> parts{g.origin};
                parts.insert(parts.end(), g.args.begin(), g.args.end());
                for (const Value& x : parts) c.heap.push_root(x);
                std::string out;
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    std::string text;
                    // Classes print as bare names here, not as "<class ...>"; what is neither a
                    // builtin type nor a program class gets its full repr.
                    if (auto d = decode_native_handle(parts[i]); d && d->tag == DefinitionTag::BuiltinType) {
                        text = builtin_type_name(d->number);
                    } else if (const HeapSlot* ps = c.heap.get_if_object(parts[i]);
                               ps && ps->kind() == HeapObjectKind::Class) {
                        text = std::get<ClassPayload>(ps->object).record->name;
                    } else {
                        TRY_ASSIGN(r, py_repr_guarded(c, parts[i], visited));
                        text = std::move(r);
                    }
                    // The first part opens the bracket, the second follows it directly and later
                    // ones bring a comma: dict[str, int] is put together from "dict[", "str", ",
                    // int" and the final "]".
                    out += i == 0 ? text + "[" : (i > 1 ? ", " : "") + text;
                }
                return out + "]";
            }
            case HeapObjectKind::NamespaceDict: {
                TRY_ASSIGN(entries, namespace_dict_entries(c, std::get<NamespaceDictPayload>(o).namespace_));
                // The values use the guarded form, in keeping with the rest of this function;
                // py_container_repr prints the same kind with py_repr_nested.
                return named_entries_repr(c, entries, visited, py_repr_guarded);
            }
            default: {  // instances
                if (slot.type_id == type_id(BuiltinType::Object))
                    return fmt::format("<object object at {:#x}>", heap_object_address(v));
                TRY_ASSIGN(rec, types_of(c).get(slot.type_id));
                // An instance of a program type needs its class object; if the record no longer
                // holds one, the instance is refused instead of printed by name.
                if (rec->origin == TypeOrigin::Program && rec->class_value.is_absent())
                    return fail(PyError::unsupported("instance has an invalid class"));
                return fmt::format("<{} object>", rec->name);
            }
        }
    };
    auto text = body();
    // Runs whether the body succeeded or not, as in sequence_repr, so the caller's list is
    // unchanged after a failure.
    visited.leave(id);
    return text;
}

}  // namespace

// A linear search is enough because enter keeps the list no longer than kMaxReprDepth.
bool ReprVisited::contains(std::uint32_t id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

PyStatus ReprVisited::enter(std::uint32_t id) {
    // Tested before the push, so a failed enter leaves nothing for the caller to undo.
    if (ids.size() >= kMaxReprDepth) return fail(recursion_error());
    ids.push_back(id);
    return {};
}

void ReprVisited::leave(std::uint32_t id) {
    // Callers test contains before they enter, so an id is in the list at most once and removing
    // the first match closes the object.
    auto it = std::find(ids.begin(), ids.end(), id);
    if (it != ids.end()) ids.erase(it);
}

// Slots lie 16 apart and the index is raised by one, so the bare base is left for values without a
// slot: index 0 gives base + 16, index 2 gives 0x7f0000000030. The value must be an object handle.
std::uint64_t heap_object_address(Value v) { return kAddressBase + 16 * (std::uint64_t(v.handle().index) + 1); }

std::string py_bytes_repr(std::string_view bytes) { return py_quote_text(bytes, true); }

PyResult<std::string> py_repr(RuntimeContext& ctx, Value v) {
    // A top-level repr starts with no object open; code already inside a repr must call
    // py_repr_nested with its own list, or cycles through the outer objects would not be seen.
    ReprVisited visited;
    return py_repr_nested(ctx, v, visited);
}

PyResult<std::string> py_repr_nested(RuntimeContext& ctx, Value v, ReprVisited& visited) {
    // Each level of nesting passes through here, so stack headroom is asked for at every step of
    // the recursion and not just at the top.
    return tw::with_stack_headroom([&] { return py_repr_dispatch(ctx, v, visited); });
}

PyResult<std::string> py_repr_dispatch(RuntimeContext& ctx, Value v, ReprVisited& visited) {
    TRY_ASSIGN(t, py_type_id_of(ctx.heap, types_of(ctx), v));
    TRY_ASSIGN(entry, types_of(ctx).slot(t, DunderSlot::Repr));
    // Without a Repr slot, or with the builtin one, there is no program code to call and the
    // builtin form is made directly.
    if (!entry || entry->kind == SlotKind::BuiltinRepr) return py_container_repr(ctx, v, visited);
    NativeCallScope scope(ctx);
    TRY_ASSIGN(result, invoke_slot(scope.context, v, DunderSlot::Repr));
    // An empty result means that the slot call gave no answer, which is not an error: the builtin
    // form is used instead.
    if (!result) return py_container_repr(ctx, v, visited);
    TRY_ASSIGN(text, value_to_owned_string(ctx.heap, *result));
    // The method ran but gave something other than a str, which Python refuses as well; the value
    // is not converted.
    if (!text) return fail(PyError::unsupported("__repr__ should return str"));
    return std::move(*text);
}

PyResult<std::string> py_container_repr(RuntimeContext& ctx, Value v, ReprVisited& visited) {
    Heap& heap = ctx.heap;
    if (v.is_object()) {
        TRY_ASSIGN(slot, heap.get(v));
        // The index plus one, computed the same way in py_repr_guarded: both put ids in the same
        // list, so the two formulas have to stay equal.
        const std::uint32_t id = v.handle().index + 1;
        if (slot->kind() == HeapObjectKind::Object) {
            TRY_ASSIGN(rec, types_of(ctx).get(slot->type_id));
            // A plain instance of a program class has no contents to show, so it prints with its
            // class and address and needs no visited entry.
            if (rec->origin == TypeOrigin::Program) return py_default_object_repr(ctx, v);
        }
        switch (slot->kind()) {
            case HeapObjectKind::NamespaceDict: {
                if (visited.contains(id)) return std::string("{...}");
                TRY_DO(visited.enter(id));
                // The result is kept, not unwrapped with TRY_ASSIGN, because a return at this
                // point would skip the leave below; the error is passed on through text.
                auto entries = namespace_dict_entries(ctx, std::get<NamespaceDictPayload>(slot->object).namespace_);
                auto text = entries ? named_entries_repr(ctx, *entries, visited, py_repr_nested)
                                    : PyResult<std::string>(fail(std::move(entries.error())));
                visited.leave(id);
                return text;
            }
            case HeapObjectKind::MappingProxy: {
                if (visited.contains(id)) return std::string("...");
                TRY_DO(visited.enter(id));
                auto entries = proxy_entries(ctx, std::get<MappingProxyPayload>(slot->object));
                auto text = entries ? named_entries_repr(ctx, *entries, visited, py_repr_nested)
                                    : PyResult<std::string>(fail(std::move(entries.error())));
                visited.leave(id);
                if (!text) return text;
                // The entries text brings its own braces, so a class namespace shows as
                // "mappingproxy({'x': 1})".
                return "mappingproxy(" + *text + ")";
            }
            case HeapObjectKind::DictView: {
                if (visited.contains(id)) return std::string("...");
                // Copied out of the slot, because the view is still needed while nested reprs run
                // and the slot may move meanwhile.
                const DictViewPayload view = std::get<DictViewPayload>(slot->object);
                TRY_DO(visited.enter(id));
                // Opened before the body because py_mapping_items roots the items it returns in
                // the current scope, and they must stay alive through all element reprs.
                NativeCallScope scope(ctx);
                RuntimeContext& c = scope.context;
                auto body = [&]() -> PyResult<std::string> {
                    TRY_ASSIGN(items, py_mapping_items(c, view.mapping));
                    if (!items) return fail(PyError::unsupported("a dict view needs a mapping"));
                    TRY_DO(python_charge_work(meter_of(c), items->size()));
                    std::string out;
                    for (std::size_t i = 0; i < items->size(); ++i) {
                        if (i) out += ", ";
                        const auto& [key, value] = (*items)[i];
                        // Sub-kind 0 shows keys, 1 values and 2 pairs. Pairs are written as tuples
                        // by hand, without making tuple objects: "dict_items([('a', 1)])".
                        if (view.sub_kind == 2) {
                            TRY_ASSIGN(k, py_repr_nested(c, key, visited));
                            TRY_ASSIGN(x, py_repr_nested(c, value, visited));
                            out += "(" + k + ", " + x + ")";
                        } else {
                            TRY_ASSIGN(x, py_repr_nested(c, view.sub_kind == 1 ? value : key, visited));
                            out += x;
                        }
                    }
                    const char* name = view.sub_kind == 0 ? "dict_keys" : view.sub_kind == 1 ? "dict_values" : "dict_items";
                    return fmt::format("{}([{}])", name, out);
                };
                auto text = body();
                visited.leave(id);
                return text;
            }
            default: break;
        }
        if (is_container(slot->kind())) return sequence_repr(ctx, v, *slot, id, visited, py_repr_nested);
    }
    // A big integer over the digit limit is refused here, before the general path is entered.
    // Values that are not objects give a null slot and pass on.
    if (const HeapSlot* slot = heap.get_if_object(v))
        if (auto* b = std::get_if<BigIntPayload>(&slot->object); b && py_int_exceeds_str_digits(*b->value))
            return fail(int_str_digits_limit(kMaxIntStrDigits));
    return py_repr_fresh(ctx, v);
}

PyResult<std::string> py_repr_fresh(RuntimeContext& ctx, Value v) {
    // The new list knows nothing of objects the caller has open, so one of them may be printed
    // once more before a marker ends the cycle.
    ReprVisited visited;
    return py_repr_guarded(ctx, v, visited);
}

PyResult<std::string> py_repr_guarded(RuntimeContext& ctx, Value v, ReprVisited& visited) {
    return tw::with_stack_headroom([&]() -> PyResult<std::string> {
        // Values without a heap slot are printed straight from the value itself; only objects take
        // an id and can be part of a cycle.
        switch (Tag(v.tag())) {
            case Tag::Int: return std::to_string(v.as_int());
            case Tag::Float: return py_float_repr(v.as_float());
            case Tag::Bool: return std::string(v.as_bool() ? "True" : "False");
            case Tag::None: return std::string("None");
            case Tag::Native: {
                auto d = decode_native_handle(v);
                if (!d) return fail(PyError::unsupported("invalid Python value tag"));
                return native_handle_repr(types_of(ctx), *d);
            }
            case Tag::Object: {
                TRY_ASSIGN(slot, ctx.heap.get(v));
                const std::uint32_t id = v.handle().index + 1;
                // Elements come back to this function, so containers inside containers keep to the
                // builtin forms and share one visited list.
                if (is_container(slot->kind())) return sequence_repr(ctx, v, *slot, id, visited, py_repr_guarded);
                return heap_builtin_repr(ctx, v, *slot, id, visited);
            }
            default:
                // Short strings kept inside the value have no case of their own in the switch and
                // are recognised here; what remains is an invalid value.
                if (v.is_inline_str()) return py_str_repr(v.inline_str());
                return fail(PyError::unsupported("invalid Python value tag"));
        }
    });
}

PyResult<std::string> py_default_object_repr(RuntimeContext& ctx, Value v) {
    TRY_ASSIGN(name, py_type_name(ctx.heap, types_of(ctx), v));
    if (const HeapSlot* slot = ctx.heap.get_if_object(v)) {
        TRY_ASSIGN(rec, types_of(ctx).get(slot->type_id));
        // Program classes supply a fuller name than the registry does: the qualified name if there
        // is one, then the module in front unless it is "builtins", as in "<m.Outer.Inner object
        // at 0x7f0000000030>".
        if (rec->origin == TypeOrigin::Program && rec->class_value.is_present())
            if (const HeapSlot* cs = ctx.heap.get_if_object(rec->class_value); cs && cs->kind() == HeapObjectKind::Class) {
                const ClassRecord& cr = *std::get<ClassPayload>(cs->object).record;
                if (!cr.qualname.empty()) name = cr.qualname;
                if (auto module = class_module(ctx.heap, cr); module && *module != "builtins") name = *module + "." + name;
            }
        return fmt::format("<{} object at {:#x}>", name, heap_object_address(v));
    }
    // A value without a heap slot has no index to derive an address from, so the base itself is
    // shown.
    return fmt::format("<{} object at {:#x}>", name, kAddressBase);
}

// Has three outcomes: an error, an empty optional when the value is no mapping, and the list of
// pairs, which may be empty. Roots are pushed in the scope of ctx, so the caller should have one
// open for as long as it uses the pairs.
PyResult<std::optional<std::vector<std::pair<Value, Value>>>> py_mapping_items(RuntimeContext& ctx, Value v) {
    using Items = std::vector<std::pair<Value, Value>>;
    Heap& heap = ctx.heap;
    const HeapSlot* slot = heap.get_if_object(v);
    if (!slot) return std::optional<Items>();
    Items out;
    if (const DictTable* d = dict_table_of(const_cast<HeapObject&>(slot->object))) {
        // Charged by the live entries before they are copied. The pairs are a snapshot, so later
        // changes to the dict do not reach the caller.
        TRY_DO(python_charge_work(meter_of(ctx), d->live_count));
        d->for_each_live([&](const DictSlot& s) { out.emplace_back(s.key, s.value); });
        for (const auto& [k, x] : out) heap.push_root(k), heap.push_root(x);
        return std::optional(std::move(out));
    }
    std::vector<std::pair<std::string, Value>> named;
    if (auto* p = std::get_if<MappingProxyPayload>(&slot->object)) {
        TRY_ASSIGN(entries, proxy_entries(ctx, *p));
        named = std::move(entries);
    } else if (auto* n = std::get_if<NamespaceDictPayload>(&slot->object)) {
        TRY_ASSIGN(entries, namespace_dict_entries(ctx, n->namespace_));
        named = std::move(entries);
    } else {
        return std::optional<Items>();
    }
    for (auto& [name, x] : named) {
        heap.push_root(x);
        // Proxy and namespace entries carry host strings as names; each becomes a Python str so
        // that callers get the same key and value pairs as from a dict.
        TRY_ASSIGN(key, new_str(heap, std::move(name), ctx.roots, meter_of(ctx)));
        out.emplace_back(key, x);
    }
    return std::optional(std::move(out));
}

}  // namespace tw::py
