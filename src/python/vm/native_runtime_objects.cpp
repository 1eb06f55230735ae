// The engine's native runtime: argument parsers, raises contexts, argparse namespaces, compiled
// patterns and match snapshots, kept in the heap as native objects.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <typeinfo>

#include "base/buffer_pool.h"
#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/heap/type_id.h"
#include "python/vm/native_runtime.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// First half of the identity pair that type_identity() returns. All the record kinds here share
// this word and differ in the second half, their Id.
constexpr std::uint64_t kRecordIdentity = 0x74776e6174697665ULL;  // "twnative"
constexpr std::uint64_t kObjectBytes = 64;
// Used both by record_size() and by the argparse_add_* methods that grow a parser in place. The
// two uses must stay equal, or a parser's running charge drifts away from its recomputed size.
constexpr std::uint64_t kParserEntryBytes = 96;

// Addition that stops at the largest value instead of wrapping, so that an enormous record cannot
// pass as a small one. The test subtracts b from the maximum because a + b itself could already
// have wrapped.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Texts inside the argument specs are not counted one by one; the flat entry charge stands for
// them. A parser with a 4-byte prog, no description and two arguments is charged 64 + 4 + 2 * 96 =
// 260.
std::uint64_t record_size(const ArgumentParserRecord& r) {
    std::uint64_t n = r.arguments.size() + (r.subparsers ? r.subparsers->commands.size() : 0);
    return sat_add(sat_add(kObjectBytes, r.prog.size() + (r.description ? r.description->size() : 0)), n * kParserEntryBytes);
}
std::uint64_t record_size(const RaisesContextRecord& r) { return kObjectBytes + r.expected.size(); }
// Each entry costs its name plus a flat 16 bytes for the value, so one entry with a 7-byte name
// gives 64 + 7 + 16 = 87.
std::uint64_t record_size(const NamespaceRecord& r) {
    std::uint64_t n = kObjectBytes;
    for (const auto& [name, value] : r.entries) n = sat_add(n, name.size() + 16);
    return n;
}
std::uint64_t record_size(const RegexRecord& r) { return kObjectBytes + r.pattern.size(); }
// The whole match's text, every group's text (the whole match's again among them) and 16 bytes a
// span.
std::uint64_t record_size(const MatchRecord& r) {
    // A 4-byte match with one further group of 2 bytes gives 64 + 4 + (4 + 2) + 2 * 16 = 106.
    std::uint64_t n = sat_add(kObjectBytes, r.text().size());
    for (const MatchGroup& g : r.groups) n = sat_add(n, g.size);
    return sat_add(n, r.groups.size() * 16);
}

// The visit_record() overloads are the sole source of RecordObject::visit_values(). A Value field
// added to a record has to be passed on here too, or whoever walks the heap's values will not see
// it.
void visit_record(const ArgumentParserRecord& r, ValueVisitor& v) {
    for (const ArgumentSpec& a : r.arguments) {
        v.visit(a.default_value);
        if (a.choices)
            for (const Value& c : *a.choices) v.visit(c);
    }
    if (r.subparsers)
        for (const SubcommandSpec& c : r.subparsers->commands) v.visit(c.parser);
}
// Bytes: the byte length; values: 24 per value.
std::uint64_t record_size(const ArrayStorage& r) { return r.holds_values() ? r.size() * 24 : r.size(); }
// 24 bytes per shape and stride entry and three more for the fixed fields, and never less than 96
// bytes: whatever its rank a record holds its fixed fields and the in-place room for four axes, and
// a 0-d array must not be charged far below what the host holds for it.
std::uint64_t array_record_size(std::uint64_t ndim) { return std::max<std::uint64_t>(24 * (2 * ndim + 3), 96); }
// The floor matters for rank 0 alone: 24 * 3 = 72 is raised to 96, while rank 1 gives 120 and rank
// 2 gives 168.
std::uint64_t record_size(const ArrayRecord& r) { return array_record_size(r.view.shape.size()); }
// A byte storage has nothing to visit. The holds_values() test must come first, since std::get<1>
// throws when the variant holds the other alternative.
void visit_record(const ArrayStorage& r, ValueVisitor& v) {
    if (r.holds_values())
        for (const Value& x : std::get<1>(r.data)) v.visit(x);
}
// The base is absent for an array that owns its storage, and it is passed to the visitor all the
// same.
void visit_record(const ArrayRecord& r, ValueVisitor& v) {
    v.visit(r.storage);
    v.visit(r.base);
}
void visit_record(const RaisesContextRecord&, ValueVisitor&) {}
void visit_record(const NamespaceRecord& r, ValueVisitor& v) {
    for (const auto& [name, value] : r.entries) v.visit(value);
}
void visit_record(const RegexRecord&, ValueVisitor&) {}
// A match refers to both the string it was found in and its pattern, so both stay reachable as
// long as the match does.
void visit_record(const MatchRecord& r, ValueVisitor& v) {
    v.visit(r.subject);
    v.visit(r.regex);
}

// repr() texts: an array shows its shape, its storage a fixed text.
template <class Record>
std::string record_repr(const Record&) {
    return "<native object>";
}
// A shape of 2 by 3 reads "array(shape=[2, 3])" and a 0-d array reads "array(shape=[])".
std::string record_repr(const ArrayRecord& r) { return fmt::format("array(shape=[{}])", fmt::join(r.view.shape, ", ")); }
std::string record_repr(const ArrayStorage&) { return "<array storage>"; }

// Freed blocks of one size kept by a thread for the next object of that size: the native objects
// of arrays and their storages come and go by the thousand in loops over small arrays (a young
// collection frees them in bursts), and a kept block skips the general allocator both ways. Host
// memory only, charged to nobody; at most kMaxBlocks blocks wait.
template <std::size_t Size>
class BlockCache {
public:
    // Hands out the block returned last, or a new one from the general allocator when none waits.
    // The memory is raw: the caller constructs an object in it.
    static void* take() {
        Blocks& c = blocks();
        return c.count > 0 ? c.kept[--c.count] : ::operator new(Size);
    }
    // Kept blocks and fresh ones both come from ::operator new, so a block beyond the limit can go
    // straight to ::operator delete. A block allocated on one thread and freed on another just
    // joins the freeing thread's list.
    static void give(void* p) {
        Blocks& c = blocks();
        if (c.count < kMaxBlocks) c.kept[c.count++] = p;
        else ::operator delete(p);
    }

private:
    // The limit counts blocks per thread and per Size. Two record types of equal size share one
    // list, because the template depends on the size and not on the type.
    static constexpr std::size_t kMaxBlocks = 8192;
    struct Blocks {
        // Only the first count entries hold blocks; take() and give() treat the array as a stack.
        std::array<void*, kMaxBlocks> kept;
        std::size_t count = 0;
        // Runs when the thread ends and returns the blocks that still wait.
        ~Blocks() {
            while (count > 0) ::operator delete(kept[--count]);
        }
    };
    // Each thread builds its own list on first use, so take() and give() need no lock.
    static Blocks& blocks() {
        thread_local Blocks c;
        return c;
    }
};

// Turns a plain record struct into a heap object: every virtual method forwards to the
// record_size(), visit_record() or record_repr() overload for Record, picked at compile time. A
// new kind of record needs the first two overloads, an alias below and an Id that no other alias
// uses; record_repr() has a general fallback.
template <class Record, BuiltinType Type, std::uint64_t Id>
class RecordObject final : public NativeObject {
    // Arrays and storages take their blocks from the thread's cache.
    static constexpr bool kCached = std::is_same_v<Record, ArrayRecord> || std::is_same_v<Record, ArrayStorage>;

public:
    static constexpr std::uint64_t kId = Id;
    // Cached blocks fit exactly one RecordObject, so any other size goes to the general allocator.
    // operator delete makes the same test, and the two must agree on which blocks belong to the
    // cache.
    static void* operator new(std::size_t n) {
        if constexpr (kCached) return n == sizeof(RecordObject) ? BlockCache<sizeof(RecordObject)>::take() : ::operator new(n);
        else return ::operator new(n);
    }
    // Deleting through a NativeObject pointer still arrives here, because the destructor is
    // virtual and the deallocation function is looked up in the dynamic type.
    static void operator delete(void* p, std::size_t n) {
        if constexpr (kCached) {
            if (n == sizeof(RecordObject)) return BlockCache<sizeof(RecordObject)>::give(p);
        }
        ::operator delete(p);
    }
    explicit RecordObject(Record&& r) : record(std::move(r)) {}
    // Needed by clone(). It is spelled out because the class declares its own destructor.
    RecordObject(const RecordObject&) = default;
    ~RecordObject() override {
        // A large byte storage's buffer goes back to the host pool for the next array of its size
        // (a small one, which the pool never keeps, is freed with the record).
        if constexpr (std::is_same_v<Record, ArrayStorage>)
            if (auto* bytes = std::get_if<std::string>(&record.data); bytes && bytes->capacity() >= kMinPooledBytes)
                give_pooled_buffer(*bytes);
    }
    TypeId type_id() const override { return py::type_id(Type); }
    // Computed afresh from the record at each call, so it follows a parser that has gained
    // arguments since it was allocated.
    std::uint64_t modeled_size() const override { return record_size(record); }
    void visit_values(ValueVisitor& v) const override { visit_record(record, v); }
    std::unique_ptr<NativeObject> clone() const override { return std::make_unique<RecordObject>(*this); }
    std::array<std::uint64_t, 2> type_identity() const override { return {kRecordIdentity, Id}; }
    std::string repr_text() const override { return record_repr(record); }

    Record record;
};

using ParserObject = RecordObject<ArgumentParserRecord, BuiltinType::ArgumentParser, 1>;
using RaisesObject = RecordObject<RaisesContextRecord, BuiltinType::RaisesContext, 2>;
using NamespaceObject = RecordObject<NamespaceRecord, BuiltinType::Native, 3>;
using RegexObject = RecordObject<RegexRecord, BuiltinType::Regex, 4>;
using MatchObject = RecordObject<MatchRecord, BuiltinType::Match, 5>;
using StorageObject = RecordObject<ArrayStorage, BuiltinType::Native, 6>;
using ArrayObject = RecordObject<ArrayRecord, BuiltinType::Array, 7>;

PyError array_kind_error() { return PyError::runtime_error("array handle changed object kind"); }

// The checks of a view before the runtime trusts it: ranks, storage kind, element alignment of
// value storage, then every element the view reaches inside the storage (a value storage is
// measured as 8 bytes per value).
PyStatus check_view(const PyArrayView& view, bool values, std::uint64_t storage_bytes) {
    // The loop further down indexes strides by the positions of shape, so the ranks must agree
    // before anything else is looked at.
    if (view.shape.size() != view.strides.size())
        return fail(PyError::runtime_error("array shape and strides have different ranks"));
    if (view.dtype.values != values) return fail(PyError::runtime_error("array view dtype does not match its storage"));
    if (values) {
        // Offsets and strides are in bytes even for object arrays, where one value counts as 8. An
        // offset of 12 would point into the middle of the second value.
        bool aligned = view.offset % 8 == 0;
        for (std::int64_t s : view.strides) aligned = aligned && s % 8 == 0;
        if (!aligned) return fail(PyError::runtime_error("object array view is not aligned to its elements"));
    }
    // An array with an empty axis reaches no element, so its offset and strides do not matter.
    // This has to come before the loop below, where shape[i] - 1 would wrap for 0.
    for (std::uint64_t n : view.shape)
        if (n == 0) return {};
    auto too_big = [] { return fail(PyError::value_error("array is too big.")); };
    if (view.offset >= (1ULL << 63)) return too_big();
    // The lowest and highest byte offsets at which an element starts. For shape (3, 4), strides
    // (-32, 8), offset 64 and itemsize 8, the first axis moves lowest by 2 * -32 to 0 and the
    // second moves highest by 3 * 8 to 88. The last element ends at 96, so a storage of 96 bytes
    // is just large enough.
    std::int64_t lowest = std::int64_t(view.offset), highest = lowest;
    for (std::size_t i = 0; i < view.shape.size(); ++i) {
        if (view.shape[i] - 1 > std::uint64_t(INT64_MAX)) return too_big();
        std::int64_t step;
        // The distance from the first to the last index of this axis, negative for a negative
        // stride.
        if (__builtin_mul_overflow(std::int64_t(view.shape[i] - 1), view.strides[i], &step)) return too_big();
        // A forward axis can only raise the upper bound and a backward one can only lower the
        // lower bound, so each step is added to one of the two.
        if (__builtin_add_overflow(step >= 0 ? highest : lowest, step, step >= 0 ? &highest : &lowest)) return too_big();
    }
    std::uint64_t end;
    // highest is where the last element starts, so its itemsize is added before the comparison
    // with the storage.
    if (lowest < 0 || highest < 0 || __builtin_add_overflow(std::uint64_t(highest), std::uint64_t(view.dtype.itemsize), &end) ||
        end > storage_bytes)
        return fail(PyError::runtime_error("array view is outside storage"));
    return {};
}

// The size in the unit that offsets and strides use. This is not the modeled size: record_size()
// charges 24 per value where this counts 8.
std::uint64_t storage_bytes(const ArrayStorage& s) { return s.holds_values() ? s.size() * 8 : s.size(); }

// Gives null for a value that is no heap object, for an object that is not native, for an empty
// box and for a record of another kind, so that callers can turn each of these into one error. The
// pointer leads into the heap's own object and is good only while that object stays there.
template <class Object>
const Object* downcast(const Heap& heap, const Value& v) {
    const HeapSlot* s = heap.get_if_object(v);
    const auto* n = s ? std::get_if<NativeObjectPayload>(&s->object) : nullptr;
    if (!n || !n->object) return nullptr;
    // The records are final classes of this file, each of its own identity: the object's dynamic
    // type tells its identity at once, without the virtual call.
    if (typeid(*n->object) != typeid(Object)) return nullptr;
    return static_cast<const Object*>(n->object.get());
}

// The kind is checked through the read-only path first, so a handle of the wrong kind does not ask
// for write access at all. The result is taken from the slot that slot_mut() returns, not from the
// earlier check.
template <class Object>
Object* downcast_mut(Heap& heap, const Value& v) {
    if (!downcast<Object>(heap, v)) return nullptr;
    auto slot = heap.slot_mut(v);
    if (!slot) return nullptr;
    return static_cast<Object*>(std::get<NativeObjectPayload>((*slot)->object).object.get());
}

// All new_* methods end here. The parameter is an rvalue reference to the record type itself, so
// the caller has to move its record in. A failed allocation comes back as the error of the result.
template <class Object>
PyResult<Value> allocate_record(EngineRuntime& rt, decltype(Object::record)&& record) {
    Box<NativeObject> box(std::make_unique<Object>(std::move(record)));
    return rt.heap().allocate_object(NativeObjectPayload{std::move(box)}, rt.roots(), rt.meter());
}

PyError parser_kind_error() { return PyError::runtime_error("parser handle changed object kind"); }

}  // namespace

// ---- argument parsers ------------------------------------------------------------------------------------

PyResult<Value> EngineRuntime::new_argparse_parser(std::string prog, std::optional<std::string> description,
                                                   bool add_help, bool is_subcommand) {
    // A new parser has neither arguments nor subparsers. The argparse_add_* methods fill them in
    // later.
    ArgumentParserRecord r;
    r.prog = std::move(prog);
    r.description = std::move(description);
    r.add_help = add_help;
    r.is_subcommand = is_subcommand;
    return allocate_record<ParserObject>(*this, std::move(r));
}

// Gives the caller its own copy of the parser's record, with the default values, choices and
// subcommand parsers rooted, because the copy lives outside the heap and would not keep them alive
// by itself.
PyResult<ArgumentParserRecord> EngineRuntime::argparse_snapshot(Value parser) {
    const ParserObject* p = downcast<ParserObject>(heap(), parser);
    if (!p) return fail(parser_kind_error());
    const ArgumentParserRecord& r = p->record;
    // What the copy is charged: its texts, 128 bytes per argument and 96 per subcommand. A 4-byte
    // prog with two arguments and one subcommand costs 4 + 256 + 96 = 356.
    std::uint64_t size = sat_add(r.prog.size(), r.description ? r.description->size() : 0);
    size = sat_add(size, r.arguments.size() * 128);
    if (r.subparsers) size = sat_add(size, r.subparsers->commands.size() * 96);
    // The size is computed and the copy made before any root is pushed; from here on the heap's
    // record is not read again.
    ArgumentParserRecord copy = r;
    for (const ArgumentSpec& a : copy.arguments) {
        heap().push_root(a.default_value);
        if (a.choices)
            for (const Value& c : *a.choices) heap().push_root(c);
    }
    if (copy.subparsers)
        for (const SubcommandSpec& c : copy.subparsers->commands) {
            // Each subcommand's handle is checked as it is rooted, so a caller that descends into
            // the subcommands starts from real parsers.
            if (!downcast<ParserObject>(heap(), c.parser))
                return fail(PyError::type_error("expected an argparse.ArgumentParser"));
            heap().push_root(c.parser);
        }
    TRY_DO(charge_memory(size));
    return copy;
}

PyStatus EngineRuntime::argparse_add_argument(Value parser, ArgumentSpec argument) {
    // Charged before the argument is stored: if the heap refuses the growth, the parser stays as
    // it was. The pointer is fetched afterwards, so nothing the heap does while charging can leave
    // it stale.
    TRY_DO(heap().update_object_size(parser, kParserEntryBytes, roots(), meter()));
    ParserObject* p = downcast_mut<ParserObject>(heap(), parser);
    if (!p) return fail(parser_kind_error());
    p->record.arguments.push_back(std::move(argument));
    return {};
}

PyStatus EngineRuntime::argparse_add_subparsers(Value parser, SubparsersSpec subparsers) {
    const ParserObject* p = downcast<ParserObject>(heap(), parser);
    if (!p) return fail(parser_kind_error());
    // Subparsers go one level deep: a parser created as a subcommand cannot have its own.
    if (p->record.is_subcommand) return fail(PyError::value_error("nested argparse subparsers are not supported"));
    if (p->record.subparsers) return fail(PyError::value_error("parser already has subparsers"));
    downcast_mut<ParserObject>(heap(), parser)->record.subparsers = std::move(subparsers);
    return {};
}

// Returns the number of commands after the addition, so the new command sits at that number minus
// one.
PyResult<std::uint64_t> EngineRuntime::argparse_add_parser(Value parser, SubcommandSpec command) {
    TRY_DO(heap().update_object_size(parser, kParserEntryBytes, roots(), meter()));
    const ParserObject* p = downcast<ParserObject>(heap(), parser);
    // Takes back the growth charged above when the command is refused after all.
    auto give_back = [&] { heap().shrink_object_size(parser, kParserEntryBytes, meter()); };
    if (!p) return fail(parser_kind_error());
    if (!p->record.subparsers) {
        give_back();
        return fail(PyError::value_error("add_subparsers() must be called first"));
    }
    // Names are compared exactly. The search uses the read-only record, and write access is
    // requested once nothing can refuse the command any more.
    for (const SubcommandSpec& c : p->record.subparsers->commands)
        if (c.name == command.name) {
            give_back();
            return fail(PyError::value_error(fmt::format("conflicting subparser: {}", command.name)));
        }
    auto& commands = downcast_mut<ParserObject>(heap(), parser)->record.subparsers->commands;
    commands.push_back(std::move(command));
    return std::uint64_t(commands.size());
}

// ---- raises contexts and namespaces ------------------------------------------------------------------------

PyResult<Value> EngineRuntime::new_namespace(std::vector<std::pair<std::string, Value>> entries) {
    return allocate_record<NamespaceObject>(*this, NamespaceRecord{std::move(entries)});
}

// An empty optional means that v is not a namespace, which differs from the empty vector of a
// namespace without entries. The vector is a copy.
std::optional<std::vector<std::pair<std::string, Value>>> EngineRuntime::argparse_namespace_entries(Value v) {
    const NamespaceObject* n = downcast<NamespaceObject>(heap(), v);
    if (!n) return std::nullopt;
    return n->record.entries;
}

PyResult<Value> EngineRuntime::new_raises_context(std::string expected) {
    return allocate_record<RaisesObject>(*this, RaisesContextRecord{std::move(expected)});
}

PyResult<std::string> EngineRuntime::raises_context(Value v) {
    const RaisesObject* r = downcast<RaisesObject>(heap(), v);
    if (!r) return fail(PyError::runtime_error("raises handle changed object kind"));
    return r->record.expected;
}

// ---- arrays --------------------------------------------------------------------------------------------------

PyResult<Value> EngineRuntime::new_array(ArrayStorage storage, PyArrayDtype dtype, ArrayDims<std::uint64_t> shape,
                                         ArrayDims<std::int64_t> strides) {
    // Starts at 1, so an empty shape counts as one element, as a 0-d array needs. Overflow is
    // tested axis by axis from the left, so a later zero does not rescue a shape whose earlier
    // axes already overflow.
    std::uint64_t count = 1;
    for (std::uint64_t n : shape)
        if (__builtin_mul_overflow(count, n, &count)) return fail(PyError::value_error("array is too big."));
    std::uint64_t needed = 0;
    // The storage must match exactly, neither short nor with bytes to spare: shape (2, 3) with
    // itemsize 8 needs 48 bytes, or 6 values in a value storage.
    const bool sized = !__builtin_mul_overflow(count, std::uint64_t(dtype.itemsize), &needed);
    const std::uint64_t have = storage.holds_values() ? storage.size() * 8 : storage.size();
    if (!sized || needed != have || dtype.values != storage.holds_values())
        return fail(PyError::runtime_error("array storage does not match its shape and dtype"));
    PyArrayView view{.shape = std::move(shape), .writeable = true, .strides = std::move(strides), .dtype = dtype, .offset = 0};
    // The strides come from the caller, so the right total size does not yet prove that each
    // element lies inside. The check reads the storage and therefore has to precede the move in
    // the next statement.
    TRY_DO(check_view(view, storage.holds_values(), storage_bytes(storage)));
    TRY_ASSIGN(storage_value, allocate_record<StorageObject>(*this, std::move(storage)));
    // An absent base marks the array as the owner of its storage; array_view() and array_base()
    // rely on that.
    return allocate_record<ArrayObject>(*this, ArrayRecord{std::move(view), storage_value, Value::absent()});
}

// Accounts for the two objects of an array that is not built. storage_bytes is the modeled size,
// so a value storage has to be given as 24 per value, as record_size() counts it. With 800 bytes
// and one axis the entries are kSlotBytes + 800 and kSlotBytes + 120.
bool EngineRuntime::new_dropped_array(std::uint64_t storage_bytes, std::size_t ndim) {
    // The modeled sizes of the storage and array objects new_array makes, in its order.
    const Heap::UnbuiltSpec objects[] = {
        {py::type_id(BuiltinType::Native), kSlotBytes + storage_bytes},
        {py::type_id(BuiltinType::Array), kSlotBytes + array_record_size(ndim)}};
    return heap().try_rooted_unbuilt(objects, meter());
}

// Translates a step's charges into the heap's form and submits them together. A false return from
// the translation itself, for too many charges or an overflowing sum, comes before the heap has
// been asked for anything.
bool EngineRuntime::charge_scratch_step(std::span<const ScratchCharge> charges) {
    using H = Heap::ScratchCharge;
    // The heap makes all CPU charges of a step at once: the work units go in one entry.
    std::array<H, Heap::kMaxScratchCharges> steps;
    // Entry 0 is reserved for the summed work units and is present even when the step has none.
    steps[0] = {H::Cpu, 0, 0};
    std::size_t n = 1;
    for (const ScratchCharge& c : charges) {
        // An array charge takes two entries, so two must be free before any charge is handled,
        // even one that takes fewer.
        if (n + 2 > steps.size()) return false;
        switch (c.kind) {
            case ScratchCharge::Work:
                if (__builtin_add_overflow(steps[0].amount, c.amount, &steps[0].amount)) return false;
                break;
            case ScratchCharge::Memory: steps[n++] = {H::NativeMemory, 0, c.amount}; break;
            case ScratchCharge::ZeroDimArray:
            case ScratchCharge::Array:
                // new_dropped_array's two objects.
                steps[n++] = {H::Object, py::type_id(BuiltinType::Native), kSlotBytes + c.amount};
                // A ZeroDimArray charge ignores its ndim and is sized as rank 0, which gives the
                // 96-byte floor.
                steps[n++] = {H::Object, py::type_id(BuiltinType::Array),
                              kSlotBytes + array_record_size(c.kind == ScratchCharge::Array ? c.ndim : 0)};
                break;
        }
    }
    return heap().try_scratch_charges(std::span<const H>(steps.data(), n), meter());
}

PyResult<Value> EngineRuntime::array_view(Value array, PyArrayView view) {
    const ArrayObject* a = downcast<ArrayObject>(heap(), array);
    if (!a) return fail(array_kind_error());
    const Value storage = a->record.storage;
    // A view of a view takes the base of the first one, so the base is the owning array and chains
    // do not form: with b a view of a and c a view of b, the base of c is a.
    const Value base = a->record.base.is_present() ? a->record.base : array;
    if (view.writeable && !a->record.view.writeable)
        return fail(PyError::runtime_error("a view of a read-only array cannot be writeable"));
    const StorageObject* st = downcast<StorageObject>(heap(), storage);
    if (!st) return fail(PyError::runtime_error("array storage changed object kind"));
    // The limits are those of the whole storage, not of the parent's view, so a view may reach
    // elements that its parent skips.
    TRY_DO(check_view(view, st->record.holds_values(), storage_bytes(st->record)));
    // Both are rooted before the allocation, which works with the runtime's roots; the new array
    // that will refer to them does not exist yet.
    heap().push_root(storage);
    heap().push_root(base);
    return allocate_record<ArrayObject>(*this, ArrayRecord{std::move(view), storage, base});
}

// Returns a copy, which stays valid whatever happens to the array later.
PyResult<PyArrayView> EngineRuntime::array_info(Value array) {
    const ArrayObject* a = downcast<ArrayObject>(heap(), array);
    if (!a) return fail(array_kind_error());
    return a->record.view;
}

// The cheap form of array_info(): a pointer into the heap's record, good only while the array
// stays in place, and null instead of an error when the value is no array.
const PyArrayView* EngineRuntime::array_view_here(Value array) {
    const ArrayObject* a = downcast<ArrayObject>(heap(), array);
    return a ? &a->record.view : nullptr;
}

// All views of one storage give the same number, so equal ids tell that two arrays may share
// elements.
PyResult<std::uint32_t> EngineRuntime::array_storage_id(Value array) {
    const ArrayObject* a = downcast<ArrayObject>(heap(), array);
    if (!a) return fail(array_kind_error());
    auto id = object_id(a->record.storage);
    if (!id) return fail(PyError::runtime_error("array storage is not an object"));
    return *id;
}

// An error means the value is no array; an empty optional means the array owns its storage.
PyResult<std::optional<Value>> EngineRuntime::array_base(Value array) {
    const ArrayObject* a = downcast<ArrayObject>(heap(), array);
    if (!a) return fail(array_kind_error());
    if (a->record.base.is_absent()) return std::optional<Value>();
    return std::optional(heap().clone_value(a->record.base));
}

// Changes the flag of this array object alone. Other views of the same storage keep theirs.
PyStatus EngineRuntime::set_array_writeable(Value array, bool writeable) {
    ArrayObject* a = downcast_mut<ArrayObject>(heap(), array);
    if (!a) return fail(array_kind_error());
    a->record.view.writeable = writeable;
    return {};
}

namespace {

// Tells the host buffer pool which large storages were used last (see note_buffer_use).
void note_large_storage_use(const ArrayStorage& storage) {
    // Value storages and byte storages below the pool's threshold are passed over, since their
    // buffers do not go to the pool.
    if (const auto* bytes = std::get_if<std::string>(&storage.data); bytes && bytes->capacity() >= kMinPooledBytes)
        note_buffer_use(bytes->data());
}

}  // namespace

// Resolves every array to its view and storage, then runs the callback once over all of them. A
// value of the wrong kind fails the call before the callback starts. The callback gets pointers
// into heap objects, and the span itself lives on this stack frame, so nothing of it may be kept
// after the return.
PyResult<Value> EngineRuntime::array_data(std::span<const Value> arrays, ArrayReadCallback callback, void* data) {
    if (arrays.size() == 1) {
        // One array, as most element reads and stores look at it: its view alone.
        const ArrayObject* a = downcast<ArrayObject>(heap(), arrays[0]);
        if (!a) return fail(array_kind_error());
        const StorageObject* st = downcast<StorageObject>(heap(), a->record.storage);
        if (!st) return fail(PyError::runtime_error("array storage changed object kind"));
        const ArrayData view{&a->record.view, &st->record};
        note_large_storage_use(st->record);
        return callback(*this, std::span<const ArrayData>(&view, 1), data);
    }
    // Most calls read one to three arrays: their views stay on the stack.
    std::array<ArrayData, 4> few;
    // Filled only for more than four arrays. With none at all the callback still runs, on an empty
    // span.
    std::vector<ArrayData> many;
    if (arrays.size() > few.size()) many.resize(arrays.size());
    const std::span<ArrayData> views = arrays.size() > few.size() ? std::span<ArrayData>(many)
                                                                   : std::span<ArrayData>(few.data(), arrays.size());
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const ArrayObject* a = downcast<ArrayObject>(heap(), arrays[i]);
        if (!a) return fail(array_kind_error());
        const StorageObject* st = downcast<StorageObject>(heap(), a->record.storage);
        if (!st) return fail(PyError::runtime_error("array storage changed object kind"));
        views[i] = {&a->record.view, &st->record};
        note_large_storage_use(st->record);
    }
    return callback(*this, views, data);
}

// The callback receives the whole storage and not the view, so data has to carry the offset and
// strides it writes through. The read-only flag is checked here, before write access to the
// storage is requested.
PyResult<Value> EngineRuntime::array_assign(Value array, ArrayWriteCallback callback, void* data) {
    const ArrayObject* a = downcast<ArrayObject>(heap(), array);
    if (!a) return fail(array_kind_error());
    if (!a->record.view.writeable) return fail(PyError::value_error("assignment destination is read-only"));
    StorageObject* st = downcast_mut<StorageObject>(heap(), a->record.storage);
    if (!st) return fail(PyError::runtime_error("array storage changed object kind"));
    note_large_storage_use(st->record);
    return callback(*this, st->record, data);
}

// ---- patterns and matches ----------------------------------------------------------------------------------

PyResult<Value> EngineRuntime::new_regex(std::string pattern, std::uint32_t flags, std::weak_ptr<const void> compiled) {
    // The compiled form is held weakly: the record does not keep it alive, and pattern and flags
    // are what remains to compile it again.
    return allocate_record<RegexObject>(*this, RegexRecord{std::move(pattern), flags, {std::move(compiled)}});
}

PyResult<Value> EngineRuntime::new_match(MatchRecord match) { return allocate_record<MatchObject>(*this, std::move(match)); }

PyResult<std::pair<std::string, std::uint32_t>> EngineRuntime::regex_pattern(Value regex) {
    const RegexObject* r = downcast<RegexObject>(heap(), regex);
    if (!r) return fail(PyError::runtime_error("regex handle changed object kind"));
    // The copy of the pattern is paid for before it is made, and the record is looked up again
    // afterwards so that the copy does not rely on a pointer from before the charge.
    TRY_DO(charge_memory(r->record.pattern.size()));
    r = downcast<RegexObject>(heap(), regex);
    if (!r) return fail(PyError::runtime_error("regex handle changed object kind"));
    return std::pair{r->record.pattern, r->record.flags};
}

// A null pointer in a successful result means that the value is no pattern; an error means that
// the memory charge was refused.
PyResult<const RegexRecord*> EngineRuntime::regex_record(Value regex) {
    const RegexObject* r = downcast<RegexObject>(heap(), regex);
    if (!r) return static_cast<const RegexRecord*>(nullptr);
    // The charge collects nothing: the record stays where it is.
    TRY_DO(charge_memory(r->record.pattern.size()));
    return &r->record;
}

// Follows regex_record(): null for a value that is no match. The subject and the regex are rooted
// for the caller, who gets a pointer and not a copy.
PyResult<const MatchRecord*> EngineRuntime::match_record(Value match) {
    const MatchObject* m = downcast<MatchObject>(heap(), match);
    if (!m) return static_cast<const MatchRecord*>(nullptr);
    const MatchRecord& r = m->record;
    // The texts of the whole match, of every group that took part and of every group name, and
    // 16 bytes a span.
    std::uint64_t size = r.text().size();
    // Reports whether the sum still fits. Once one addition overflows, fits stays false and the
    // short circuit skips the rest.
    auto add = [&](std::uint64_t n) { return !__builtin_add_overflow(size, n, &size); };
    bool fits = true;
    // For a 4-byte match with two unnamed groups of 1 and 2 bytes, the charge is 4 + (4 + 1 + 2) +
    // 3 * 16 = 59.
    for (const MatchGroup& g : r.groups) fits = fits && add(g.size);
    if (r.group_names)
        for (const auto& g : *r.group_names) fits = fits && add(g ? g->size() : 0);
    std::uint64_t spans = 0;
    fits = fits && !__builtin_mul_overflow(std::uint64_t(r.groups.size()), std::uint64_t(16), &spans) && add(spans);
    if (!fits) return fail(PyError::resource("match snapshot is too large"));
    // The charge collects nothing: the record stays where it is.
    TRY_DO(charge_memory(size));
    // Rooted after the charge, so a refused call leaves no roots behind.
    heap().push_root(r.subject);
    heap().push_root(r.regex);
    return &r;
}

}  // namespace tw::py
