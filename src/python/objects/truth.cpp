/*
 * Decides the truth of builtin values from their representation, names the builtin exception class
 * behind a value, and builds the text of failed int() parses. The three truth functions share
 * truth_of, which answers true, false, none when a method may have to be asked, or an error. They
 * differ in how they treat instances of program classes and in whether an undecided object kind is
 * an error or none.
 */
#include "python/objects/truth.h"

#include <fmt/format.h>

#include "python/front/text_forms.h"
#include "python/heap/heap.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"

namespace tw::py {

namespace {

PyResult<std::optional<bool>> truth_of(const Heap& heap, const Value& v, bool derived_decides) {
    using R = std::optional<bool>;
    // The tag of an inline str is read as a plain number here, with zero meaning false, so this
    // test must come before the switch reads the tag as a Tag.
    if (v.is_inline_str()) return R(v.tag() != 0);
    switch (Tag(v.tag())) {
        case Tag::None: return R(false);
        case Tag::Int:
        case Tag::Bool: return R(v.word0() != 0);
        // Negative zero compares equal to 0.0 and is false too.
        case Tag::Float: return R(v.as_float() != 0.0);  // NaN is true
        case Tag::Native: return R(true);
        case Tag::Object: break;
        default: return R();
    }
    auto slot = heap.get(v);
    if (!slot) return fail(std::move(slot.error()));
    const HeapObject& o = (*slot)->object;
    // An instance of a program class deriving from a builtin may define __bool__ or __len__.
    if (!derived_decides && (*slot)->type_id >= kFirstProgramType) return R();
    switch (kind_of(o)) {
        case HeapObjectKind::Str: return R(std::get<HeapStr>(o).length() != 0);
        case HeapObjectKind::Bytes: return R(!std::get<BytesPayload>(o).bytes.empty());
        case HeapObjectKind::ByteArray: return R(!std::get<ByteArrayPayload>(o).bytes.empty());
        case HeapObjectKind::List:
        case HeapObjectKind::Tuple: return R(!sequence_items(o)->empty());
        case HeapObjectKind::Dict:
        case HeapObjectKind::DefaultDict: return R(dict_table_of(const_cast<HeapObject&>(o))->live_count != 0);
        case HeapObjectKind::Set:
        case HeapObjectKind::FrozenSet: return R(set_table_of(const_cast<HeapObject&>(o))->live_count != 0);
        case HeapObjectKind::BigInt: return R(!std::get<BigIntPayload>(o).value->is_zero());
        case HeapObjectKind::Complex: {
            auto& c = std::get<ComplexPayload>(o);
            return R(c.real != 0.0 || c.imag != 0.0);
        }
        case HeapObjectKind::Float: return R(std::get<FloatPayload>(o).value != 0.0);
        case HeapObjectKind::Range: {
            auto& r = std::get<RangePayload>(o);
            // range(5, 0, -1) is true because 0 < 5, and range(0, 5, -1) is false because 5 < 0;
            // no length is computed.
            return R(r.step > 0 ? r.start < r.stop : r.stop < r.start);
        }
        case HeapObjectKind::Slice:
        case HeapObjectKind::ValuesIterator:
        case HeapObjectKind::SequenceIterator:
        case HeapObjectKind::ReversedIterator:
        case HeapObjectKind::RangeIterator:
        case HeapObjectKind::CountIterator:
        case HeapObjectKind::CallableIterator:
        case HeapObjectKind::StreamIterator:
        case HeapObjectKind::ZipIterator:
        // Iterators are true whether or not they have items left; their state is not looked at.
        case HeapObjectKind::DictIterator: return R(true);
        default: return fail(PyError::unsupported("invalid Python value tag"));
    }
}

}  // namespace

PyResult<std::optional<bool>> py_truth_fast(const Heap& heap, const Value& v) { return truth_of(heap, v, false); }

PyResult<std::optional<bool>> py_truth_of_builtin_value(const Heap& heap, const Value& v) {
    return truth_of(heap, v, true);
}

PyResult<std::optional<bool>> py_truth_by_kind(const Heap& heap, const Value& v) {
    auto fast = py_truth_fast(heap, v);
    // An error for a live object only means that its kind does not decide, so it becomes none. A
    // stale handle yields no object and keeps its error.
    if (!fast && heap.get_if_object(v)) return std::optional<bool>();
    return fast;
}

std::optional<std::string_view> exception_identity(const Heap& heap, const TypeRegistry& registry, const Value& v) {
    if (v.is_native()) {
        if (v.native_kind() != NativeKind::ExceptionType) return std::nullopt;
        return decode_native_handle(v)->name;
    }
    const HeapSlot* slot = heap.get_if_object(v);
    if (!slot) return std::nullopt;
    const ClassPayload* cls = std::get_if<ClassPayload>(&slot->object);
    if (!cls) return std::nullopt;
    TypeId id = cls->record->type_id;
    // The class's own id is asked first because its MRO leaves it out. The walk below then returns
    // the nearest builtin exception, so a program class deriving from ValueError gives
    // "ValueError".
    if (auto name = registry.exception_name_by_id(id)) return name;
    auto rec = registry.get(id);
    if (!rec) return std::nullopt;
    for (TypeId t : (*rec)->mro)
        if (auto name = registry.exception_name_by_id(t)) return name;
    return std::nullopt;
}

std::string py_str_repr(std::string_view text) { return py_quote_text(text, false); }

PyError py_int_parse_error(std::string_view text, std::uint32_t base) {
    // "invalid literal for int() with base {}: {}", put together without a format run: programs
    // that try int() on text and catch the error make it often.
    std::string message = "invalid literal for int() with base ";
    // Text x with base 10 gives: invalid literal for int() with base 10: 'x'.
    message += std::to_string(base);
    message += ": ";
    message += py_str_repr(text);
    return PyError::value_error(std::move(message));
}

}  // namespace tw::py
