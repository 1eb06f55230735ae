// The native methods of bytes and bytearray: one function per method for both classes (results of
// the receiver's kind), bytes.fromhex and bytearray.fromhex, and the in-place methods of bytearray.
#include <fmt/format.h>

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/number/values.h"
#include "python/objects/truth.h"
#include "python/objects/types.h"
#include "python/string/bytearray_ops.h"
#include "python/string/bytes_ops.h"
#include "python/types/number_runtime.h"
#include "python/types/number_slots.h"
#include "python/types/string_rows.h"
#include "python/types/string_types.h"

namespace tw::py {

namespace {

using namespace strarg;

// The receiver's bytes as an owned copy with its kind noted beside them. Owning the copy lets a
// method read its arguments and allocate its result without caring whether the heap object moves
// or changes meanwhile; the price is one copy of the whole receiver per call.
struct Receiver {
    std::string bytes;
    bool bytearray = false;
};

// The checks run in a fixed order: argument count, then keywords, then the receiver's type, so a
// call wrong in several ways reports the first of these. Once it has succeeded, a method may index
// call.positional up to min - 1 without checking again.
PyResult<Receiver> prologue(NativeRuntime& rt, const Value& self, const NativeCall& call, std::string_view name,
                            std::size_t min, std::size_t max) {
    TW_CHECK(check_arity(call, name, min, max));
    TW_CHECK(reject_keywords(call, name));
    TW_TRY(b, expect_bytes(rt, self));
    return Receiver{std::move(b), is_bytearray(rt, self)};
}

// prologue of a search, its receiver's bytes read in place: the search reads its arguments and
// charges, but makes no object that could move the receiver's, before it is done with them.
PyResult<std::string_view> search_prologue(NativeRuntime& rt, const Value& self, const NativeCall& call,
                                           std::string_view name) {
    // One to three arguments: the needle, then optional start and end. The lower bound of 1 is
    // what lets the callers read positional[0] unguarded, while bounds(rt, call, 1) looks for
    // start and end from position 1 on.
    TW_CHECK(check_arity(call, name, 1, 3));
    TW_CHECK(reject_keywords(call, name));
    return expect_bytes_view(rt, self);
}

// The parts, views into `bytes`, as a list of bytes or bytearray objects. With a `source`, the
// bytes are that object's read in place, which making a part may move: each part is then read
// again at its offset in the bytes where they are now.
PyResult<Value> parts_to_list(NativeRuntime& rt, const Value* source, std::string_view bytes,
                              const std::vector<std::string_view>& parts, bool bytearray) {
    std::vector<Value> items;
    items.reserve(parts.size());
    for (std::string_view p : parts) {
        // The offset is taken from the two old addresses, without reading through them, so it
        // stays right after the object has moved. A part 3 bytes long that began 4 bytes into the
        // old view becomes now->substr(4, 3). This needs `bytes` to be the very view the parts
        // were cut from.
        if (source) {
            TW_TRY(now, bytes_view(rt, *source));
            p = now->substr(std::size_t(p.data() - bytes.data()), p.size());
        }
        // The part is copied into its own string before make_bytes runs, so the allocation cannot
        // pull the bytes away from under it. With a null source the views point into a string held
        // by the caller, which stays put, and need no second reading.
        TW_TRY(v, make_bytes(rt, std::string(p), bytearray));
        items.push_back(v);
    }
    return make_list(rt, std::move(items));
}

// Goes without the prologue because decode accepts keywords, which encoding_arguments reads. The
// view of the receiver is taken after the arguments and is last used by bytes_decode; make_str,
// which allocates, then works from the decoded string and not from the view.
PyResult<Value> bytes_decode_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_TRY(args, encoding_arguments(rt, call, "bytes.decode"));
    TW_TRY(b, expect_bytes_view(rt, self));
    MeterCharges charges(number_env(rt));
    TW_TRY(r, bytes_decode(charges, b, args.first, args.second));
    return make_str(rt, std::move(r));
}

// Takes no arguments. The digits are a str whichever kind the receiver has, so the kind recorded
// in r is not consulted here.
PyResult<Value> bytes_hex_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_TRY(r, prologue(rt, self, call, "bytes.hex", 0, 0));
    MeterCharges charges(number_env(rt));
    TW_TRY(text, bytes_hex(charges, r.bytes));
    return make_str(rt, std::move(text));
}

// The class is settled at compile time: the unnamed Value parameter is not read, and ByteArray
// picks both the name in error messages and the kind of the result.
template <bool ByteArray>
PyResult<Value> fromhex_row(NativeRuntime& rt, Value, NativeCall call) {
    constexpr std::string_view name = ByteArray ? "bytearray.fromhex" : "bytes.fromhex";
    TW_CHECK(check_arity(call, name, 1, 1));
    TW_CHECK(reject_keywords(call, name));
    // The text is read in place (not copied).
    TW_TRY(text, expect_str_text(rt, call.positional[0]));
    // Two hex digits make one byte, so half the text's length is enough room: ten digits ask for 5
    // bytes. The meter is asked first because this is the cheap check; ensure_room, which may
    // collect, is called when the answer is no.
    if (!rt.meter().has_room(0, text.bytes.size() / 2)) [[unlikely]] {
        // Room for the result before it is made: a collection may make it, and the text is then
        // read again.
        TW_CHECK(rt.heap().ensure_room(text.bytes.size() / 2, 0, rt.roots(), rt.meter()));
        TW_TRY(again, expect_str_text(rt, call.positional[0]));
        text = again;
    }
    MeterCharges charges(number_env(rt));
    TW_TRY(bytes, bytes_fromhex(charges, text.bytes));
    return make_bytes(rt, std::move(bytes), ByteArray);
}

// Serves find and index. Raise goes through to bytes_find, which settles how an absent needle is
// answered, so the two methods share their argument reading and their charges. For find(x, 2, 5)
// the needle is positional 0 and the window comes from positions 1 and 2.
template <bool Raise>
PyResult<Value> bytes_find_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_TRY(hay, search_prologue(rt, self, call, Raise ? "bytes.index" : "bytes.find"));
    TW_TRY(sub, expect_bytes(rt, call.positional[0]));
    TW_TRY(b, bounds(rt, call, 1));
    MeterCharges charges(number_env(rt));
    TW_TRY(at, bytes_find(charges, hay, sub, b, Raise));
    return Value::from_int(at);
}

// Reads its arguments in the same order as find: the receiver in place, the needle as an owned
// string, then the window. The view is used until bytes_count returns, so a step that allocates on
// the heap must not be put between them.
PyResult<Value> bytes_count_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_TRY(hay, search_prologue(rt, self, call, "bytes.count"));
    TW_TRY(sub, expect_bytes(rt, call.positional[0]));
    TW_TRY(b, bounds(rt, call, 1));
    MeterCharges charges(number_env(rt));
    TW_TRY(n, bytes_count(charges, hay, sub, b));
    return Value::from_int(n);
}

// Reads the prefix or suffix argument into owned strings first, then builds the views that the
// matcher takes. A tuple may mix bytes with other types; a wrong item is recorded rather than
// refused here, so bytes_affix_match sees the candidates in their original order and decides when
// a wrong one matters.
template <bool AtEnd>
PyResult<Value> bytes_affix_row(NativeRuntime& rt, Value self, NativeCall call) {
    constexpr std::string_view name = AtEnd ? "endswith" : "startswith";
    TW_TRY(r, prologue(rt, self, call, name, 1, 3));
    const Value first = call.positional[0];
    std::vector<std::string> texts, wrong;
    std::vector<bool> is_wrong;
    const HeapSlot* slot = rt.heap().get_if_object(first);
    if (const auto* tuple = slot ? std::get_if<TuplePayload>(&slot->object) : nullptr) {
        // The items are copied out of the tuple so that the loop does not depend on the slot
        // pointer while bytes_of and type_name use the runtime.
        const std::vector<Value> items = tuple->items.to_vector();
        for (const Value& item : items) {
            TW_TRY(b, bytes_of(rt, item));
            is_wrong.push_back(!b);
            if (b) {
                texts.push_back(std::move(*b));
            } else {
                TW_TRY(tn, type_name(rt, item));
                wrong.push_back(std::move(tn));
            }
        }
    } else {
        TW_TRY(b, bytes_of(rt, first));
        // A lone argument of the wrong type fails at once, unlike a wrong item inside a tuple.
        if (!b) {
            TW_TRY(tn, type_name(rt, first));
            return fail(PyError::type_error(fmt::format("{} first arg must be bytes or a tuple of bytes, not {}", name, tn)));
        }
        texts.push_back(std::move(*b));
        is_wrong.push_back(false);
    }
    // The views are made once texts and wrong have stopped growing, since a growing vector moves
    // its strings and would leave earlier views dangling. For (b"a", 3, b"b"), is_wrong is 0, 1,
    // 0, texts holds "a" and "b", and wrong holds one type name; ti and wi walk the two lists
    // separately and so restore the tuple's order.
    std::vector<Affix> candidates;
    std::size_t ti = 0, wi = 0;
    for (bool w : is_wrong) candidates.push_back(w ? Affix::wrong(wrong[wi++]) : Affix::of(texts[ti++]));
    TW_TRY(b, bounds(rt, call, 1));
    MeterCharges charges(number_env(rt));
    TW_TRY(m, bytes_affix_match(charges, r.bytes, candidates, b, AtEnd));
    return Value::from_bool(m);
}

// The parts are views into r.bytes or sep, both locals of this call, so they stay valid while the
// new objects are made. Each part, the separator included, becomes an object of the receiver's
// kind: a bytearray split at a bytes separator gives bytearrays throughout.
template <bool FromRight>
PyResult<Value> bytes_partition_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_TRY(r, prologue(rt, self, call, "bytes.partition", 1, 1));
    TW_TRY(sep, expect_bytes(rt, call.positional[0]));
    MeterCharges charges(number_env(rt));
    TW_TRY(parts, bytes_partition(charges, r.bytes, sep, FromRight));
    std::vector<Value> items;
    for (std::string_view p : parts) {
        TW_TRY(v, make_bytes(rt, std::string(p), r.bytearray));
        items.push_back(v);
    }
    return make_tuple(rt, std::move(items));
}

PyResult<Value> bytes_center_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_TRY(r, prologue(rt, self, call, "bytes.center", 1, 2));
    auto width = int64_of(rt, call.positional[0]);
    if (!width) return fail(PyError::type_error("width must be an integer"));
    // The fill is an owned string so that the default space and a given argument can be passed on
    // alike.
    std::string fill = " ";
    if (call.positional.size() > 1) {
        TW_TRY(f, expect_bytes(rt, call.positional[1]));
        fill = std::move(f);
    }
    MeterCharges charges(number_env(rt));
    TW_TRY(out, bytes_center(charges, r.bytes, *width, fill));
    return make_bytes(rt, std::move(out), r.bytearray);
}

template <StripSide Side>
PyResult<Value> bytes_strip_row(NativeRuntime& rt, Value self, NativeCall call) {
    constexpr std::string_view name = Side == StripSide::Both ? "bytes.strip" : Side == StripSide::Left ? "bytes.lstrip" : "bytes.rstrip";
    TW_TRY(r, prologue(rt, self, call, name, 0, 1));
    // A missing argument and None both leave chars empty and reach bytes_strip as nullopt. An
    // empty bytes argument is a different case: it is passed on as a set with no bytes in it, so
    // the two must not be merged.
    std::optional<std::string> chars;
    if (!call.positional.empty() && !call.positional[0].is_none()) {
        TW_TRY(c, expect_bytes(rt, call.positional[0]));
        chars = std::move(c);
    }
    MeterCharges charges(number_env(rt));
    // The view given for chars points into the local optional, which outlives the call. The
    // stripped result is then copied into a string of its own for make_bytes.
    TW_TRY(out, bytes_strip(charges, r.bytes, chars ? std::optional<std::string_view>(*chars) : std::nullopt, Side));
    return make_bytes(rt, std::string(out), r.bytearray);
}

PyResult<Value> bytes_split_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_CHECK(check_arity(call, "bytes.split", 0, 2));
    // Sorts positional and keyword arguments into one array, args[0] for sep and args[1] for
    // maxsplit, with an empty entry for one not given. The rest of the function therefore need not
    // know how an argument was passed.
    TW_TRY(args, parameters(call, "bytes.split", {"sep", "maxsplit"}));
    call.keywords.clear();
    // The receiver and the separator are read in place: nothing is allocated until the parts are
    // made (see parts_to_list).
    TW_TRY(bytes, expect_bytes_view(rt, self));
    const bool bytearray = is_bytearray(rt, self);
    std::optional<std::string_view> sep;
    if (args[0] && !args[0]->is_none()) {
        TW_TRY(s, expect_bytes_view(rt, *args[0]));
        sep = s;
    }
    // -1 stands for no limit, as in Python. None is accepted for sep, but a maxsplit that is given
    // goes to index_argument whatever it is.
    std::int64_t limit = -1;
    if (args[1]) {
        TW_TRY(l, index_argument(rt, *args[1]));
        limit = l;
    }
    // The split's charges are tallied and taken at once; when they do not fit (or the split
    // fails), it is done again charging each in turn, which stops where the budgets say.
    TallyCharges tally(number_env(rt));
    auto parts = bytes_split(tally, bytes, sep, limit);
    // commit is reached when the tallied split succeeded, and its parts are then kept. Otherwise
    // the first result is thrown away, its error included: what the caller sees comes from the
    // second run, which charges as it goes. Both runs read the same views, so nothing that
    // allocates on the heap may come between them.
    if (!parts || !tally.commit()) {
        MeterCharges charges(number_env(rt));
        parts = bytes_split(charges, bytes, sep, limit);
        if (!parts) return fail(std::move(parts.error()));
    }
    return parts_to_list(rt, &self, bytes, *parts, bytearray);
}

PyResult<Value> bytes_splitlines_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_CHECK(check_arity(call, "bytes.splitlines", 0, 1));
    TW_TRY(kw, keywords(call, "bytes.splitlines", {"keepends"}));
    // The receiver is copied here, unlike in split, because the truth test of keepends below works
    // on an arbitrary value. The lines are views into this copy, which is why parts_to_list gets a
    // null source.
    TW_TRY(b, expect_bytes(rt, self));
    // A positional keepends is taken before the keyword one. When neither is given, keepends stays
    // false and no truth test is made.
    std::optional<Value> keep = call.positional.empty() ? kw[0] : std::optional(call.positional[0]);
    bool keepends = false;
    if (keep) {
        TW_TRY(truth, py_truth_of(rt, *keep));
        keepends = truth;
    }
    MeterCharges charges(number_env(rt));
    TW_TRY(lines, bytes_splitlines(charges, b, keepends));
    return parts_to_list(rt, nullptr, b, lines, is_bytearray(rt, self));
}

template <bool Upper>
PyResult<Value> bytes_case_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_TRY(r, prologue(rt, self, call, Upper ? "bytes.upper" : "bytes.lower", 0, 0));
    MeterCharges charges(number_env(rt));
    TW_TRY(out, bytes_case(charges, r.bytes, Upper));
    return make_bytes(rt, std::move(out), r.bytearray);
}

PyResult<Value> bytes_replace_row(NativeRuntime& rt, Value self, NativeCall call) {
    // The receiver and both arguments are owned copies, so reading the count cannot disturb them.
    // The arguments are read from left to right, which settles whose error is reported when
    // several are wrong; a missing count is -1, no limit.
    TW_TRY(r, prologue(rt, self, call, "bytes.replace", 2, 3));
    TW_TRY(old, expect_bytes(rt, call.positional[0]));
    TW_TRY(with, expect_bytes(rt, call.positional[1]));
    std::int64_t count = -1;
    if (call.positional.size() > 2) {
        TW_TRY(c, index_argument(rt, call.positional[2]));
        count = c;
    }
    MeterCharges charges(number_env(rt));
    TW_TRY(out, bytes_replace(charges, r.bytes, old, with, count));
    return make_bytes(rt, std::move(out), r.bytearray);
}

// ---- bytearray in place --------------------------------------------------------------------------

// Accounts a bytearray's size change as growth or shrinkage of its heap object.
class HeapSizer final : public ContentSizer {
public:
    HeapSizer(NativeRuntime& rt, Value object) : rt_(rt), object_(object) {}
    PyStatus resize(std::uint64_t old_size, std::uint64_t new_size) override {
        // The sizes are unsigned, so the comparison also guards the subtraction. Going from 10 to
        // 14 bytes asks the heap for 4 more, which may be refused and then comes back as an error;
        // 14 to 10 gives 4 back and succeeds. Equal sizes take the second path with a difference
        // of 0.
        if (new_size > old_size)
            return rt_.heap().update_object_size(object_, new_size - old_size, rt_.roots(), rt_.meter());
        rt_.heap().shrink_object_size(object_, old_size - new_size, rt_.meter());
        return {};
    }

private:
    NativeRuntime& rt_;
    Value object_;
};

// The content of a bytearray receiver (TypeError "expected a bytearray").
PyResult<std::string*> bytearray_content(NativeRuntime& rt, const Value& self) {
    // The type check has to come first, because std::get throws if the slot holds another payload.
    // The pointer leads straight into the heap object, so callers that read arguments which may
    // run Python code fetch it again afterwards.
    if (!is_bytearray(rt, self)) return fail(PyError::type_error("expected a bytearray"));
    TW_TRY(slot, rt.heap().slot_mut(self));
    return &std::get<ByteArrayPayload>(slot->object).bytes;
}

// byte_value: an int in 0..255.
PyResult<std::uint8_t> byte_value(NativeRuntime& rt, const Value& v) {
    const NumericView n = py_numeric_view(rt.heap(), v);
    // Ints held as Big or U64 are answered with the byte range error before index_argument tries
    // to read them as an int64. A smaller int such as 256 passes through to checked_byte, which
    // tests the range.
    if (n.kind == NumericView::Big || n.kind == NumericView::U64) return fail(byte_range_error());
    TW_TRY(i, index_argument(rt, v));
    return checked_byte(i);
}

// The bytes of a bytes-like value or of a list or tuple of byte values.
PyResult<std::string> materialize_bytes(NativeRuntime& rt, const Value& v) {
    // Bytes-like values come back as an owned copy, so extending a bytearray with itself reads
    // from a string apart from the one being grown.
    TW_TRY(direct, bytes_of(rt, v));
    if (direct) return std::move(*direct);
    const HeapSlot* slot = rt.heap().get_if_object(v);
    std::optional<SequenceItems> items;
    if (slot) {
        if (auto* l = std::get_if<ListPayload>(&slot->object)) items = l->items;
        else if (auto* t = std::get_if<TuplePayload>(&slot->object)) items = t->items;
    }
    // The items are copied so that the loop below is independent of the list or tuple they came
    // from. The bytes gather in a local string, so a bad item halfway, as in [1, 2, 300], returns
    // an error before the receiver has been touched.
    std::vector<Value> copy;
    if (items) {
        copy = items->to_vector();
    } else {
        // Any other iterable: its items gathered as list() gathers them.
        const Value list_type = Value::native(NativeKind::BuiltinType, type_id(BuiltinType::List));
        TW_TRY(list, rt.call(list_type, std::span(&v, 1)));
        rt.heap().push_root(list);
        const HeapSlot* gathered = rt.heap().get_if_object(list);
        copy = std::get<ListPayload>(gathered->object).items;
    }
    std::string out;
    out.reserve(copy.size());
    MeterCharges charges(number_env(rt));
    for (const Value& item : copy) {
        TW_TRY(b, byte_value(rt, item));
        // One work unit for each item, charged before its byte is stored, so a long list stops at
        // the item where the budget runs out.
        TW_CHECK(charges.charge_work(1));
        out.push_back(char(b));
    }
    return out;
}

// Without an argument the content is assigned an empty string, so calling __init__ again on a
// filled bytearray empties it. The argument is turned into bytes before the content pointer is
// fetched, since gathering an iterable may run Python code.
PyResult<Value> bytearray_init_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_CHECK(check_arity(call, "bytearray.__init__", 0, 1));
    TW_CHECK(reject_keywords(call, "bytearray.__init__"));
    std::string bytes;
    if (!call.positional.empty()) {
        TW_TRY(b, materialize_bytes(rt, call.positional[0]));
        bytes = std::move(b);
    }
    TW_TRY(content, bytearray_content(rt, self));
    MeterCharges charges(number_env(rt));
    HeapSizer sizer(rt, self);
    TW_CHECK(bytearray_assign(charges, sizer, *content, bytes));
    return Value::none();
}

// A bytearray method: arity, keywords and the receiver checked, then the arguments read by
// `read`, then `apply(charges, sizer, content, arguments)` on the heap object's content.
template <class Read, class Apply>
PyResult<Value> mutate(NativeRuntime& rt, Value self, const NativeCall& call, std::string_view name, std::size_t min,
                       std::size_t max, Read&& read, Apply&& apply) {
    TW_CHECK(check_arity(call, name, min, max));
    TW_CHECK(reject_keywords(call, name));
    // A wrong receiver is refused before the arguments are read, so no argument's side effects
    // happen on a call that could not succeed. The pointer itself is dropped on purpose.
    TW_TRY(checked, bytearray_content(rt, self));
    (void)checked;
    // Reading may call back into Python, for instance to gather an iterable for extend, and that
    // code may touch this same bytearray. The content is therefore fetched again afterwards, and
    // `apply` works on the object as it is then. Keep new argument reading inside `read`, ahead of
    // that fetch.
    TW_TRY(args, read());
    TW_TRY(content, bytearray_content(rt, self));
    MeterCharges charges(number_env(rt));
    HeapSizer sizer(rt, self);
    return apply(charges, sizer, *content, args);
}

// Turns the bare status of an in-place operation into what the Python method returns: None on
// success, the same error on failure.
PyResult<Value> none_of(PyStatus s) {
    if (!s) return fail(std::move(s.error()));
    return Value::none();
}

PyResult<Value> bytearray_append_row(NativeRuntime& rt, Value self, NativeCall call) {
    return mutate(rt, self, call, "bytearray.append", 1, 1, [&] { return byte_value(rt, call.positional[0]); },
                  [](Charges& c, ContentSizer& s, std::string& b, std::uint8_t byte) { return none_of(bytearray_append(c, s, b, byte)); });
}

PyResult<Value> bytearray_extend_row(NativeRuntime& rt, Value self, NativeCall call) {
    return mutate(rt, self, call, "bytearray.extend", 1, 1, [&] { return materialize_bytes(rt, call.positional[0]); },
                  [](Charges& c, ContentSizer& s, std::string& b, const std::string& more) { return none_of(bytearray_extend(c, s, b, more)); });
}

PyResult<Value> bytearray_insert_row(NativeRuntime& rt, Value self, NativeCall call) {
    // The position is read before the byte, so when both are bad the error concerns the position.
    auto read = [&]() -> PyResult<std::pair<std::int64_t, std::uint8_t>> {
        TW_TRY(position, index_argument(rt, call.positional[0]));
        TW_TRY(byte, byte_value(rt, call.positional[1]));
        return std::pair(position, byte);
    };
    return mutate(rt, self, call, "bytearray.insert", 2, 2, read,
                  [](Charges& c, ContentSizer& s, std::string& b, std::pair<std::int64_t, std::uint8_t> a) {
                      return none_of(bytearray_insert(c, s, b, a.first, a.second));
                  });
}

PyResult<Value> bytearray_pop_row(NativeRuntime& rt, Value self, NativeCall call) {
    auto read = [&]() -> PyResult<std::int64_t> {
        // pop() without an argument takes -1, Python's index for the last byte.
        if (call.positional.empty()) return -1;
        return index_argument(rt, call.positional[0]);
    };
    return mutate(rt, self, call, "bytearray.pop", 0, 1, read,
                  [](Charges& c, ContentSizer& s, std::string& b, std::int64_t position) -> PyResult<Value> {
                      TW_TRY(byte, bytearray_pop(c, s, b, position));
                      return Value::from_int(byte);
                  });
}

PyResult<Value> bytearray_remove_row(NativeRuntime& rt, Value self, NativeCall call) {
    return mutate(rt, self, call, "bytearray.remove", 1, 1, [&] { return byte_value(rt, call.positional[0]); },
                  [](Charges& c, ContentSizer& s, std::string& b, std::uint8_t byte) { return none_of(bytearray_remove(c, s, b, byte)); });
}

// Stands in as `read` for methods without arguments, since mutate needs a result to unwrap; clear
// and reverse ignore the None it yields.
PyResult<Value> no_arguments() { return Value::none(); }

PyResult<Value> bytearray_clear_row(NativeRuntime& rt, Value self, NativeCall call) {
    return mutate(rt, self, call, "bytearray.clear", 0, 0, no_arguments,
                  [](Charges& c, ContentSizer& s, std::string& b, Value) { return none_of(bytearray_clear(c, s, b)); });
}

PyResult<Value> bytearray_reverse_row(NativeRuntime& rt, Value self, NativeCall call) {
    // The sizer is left unused because reversing keeps the length, so the heap object's size does
    // not change.
    return mutate(rt, self, call, "bytearray.reverse", 0, 0, no_arguments,
                  [](Charges& c, ContentSizer&, std::string& b, Value) { return none_of(bytearray_reverse(c, b)); });
}

// Makes a new object and leaves the receiver as it is, so it does not go through mutate and needs
// no sizer. The final true makes the copy a bytearray.
PyResult<Value> bytearray_copy_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_CHECK(check_arity(call, "bytearray.copy", 0, 0));
    TW_CHECK(reject_keywords(call, "bytearray.copy"));
    TW_TRY(content, bytearray_content(rt, self));
    return make_bytes(rt, *content, true);
}

using Slot = PyResult<std::optional<Value>>;
// A slot has three outcomes: an error, a value, or this empty optional, which says that the
// operands are not ones it handles. Declining raises nothing, so it must not be confused with
// returning None, which is a value.
Slot not_applicable() { return std::optional<Value>(); }
// Wraps the result of making an object as a slot's answer; a failure stays an error and does not
// turn into a decline.
Slot slot_value(PyResult<Value> v) {
    if (!v) return fail(std::move(v.error()));
    return std::optional(*v);
}

// The methods both classes have, written once with the owner's name as parameter. The functions
// find the receiver's kind at run time, so a row added here appears on bytes and bytearray alike
// and must not change its receiver.
#define TW_SHARED_ROWS(owner)                                                  \
    {owner, "decode", nullptr, bytes_decode_row},                               \
    {owner, "hex", nullptr, bytes_hex_row},                                     \
    {owner, "find", nullptr, bytes_find_row<false>},                            \
    {owner, "index", nullptr, bytes_find_row<true>},                            \
    {owner, "count", nullptr, bytes_count_row},                                 \
    {owner, "startswith", nullptr, bytes_affix_row<false>},                     \
    {owner, "endswith", nullptr, bytes_affix_row<true>},                        \
    {owner, "partition", nullptr, bytes_partition_row<false>},                  \
    {owner, "rpartition", nullptr, bytes_partition_row<true>},                  \
    {owner, "center", nullptr, bytes_center_row},                               \
    {owner, "strip", nullptr, bytes_strip_row<StripSide::Both>},                \
    {owner, "lstrip", nullptr, bytes_strip_row<StripSide::Left>},               \
    {owner, "rstrip", nullptr, bytes_strip_row<StripSide::Right>},              \
    {owner, "split", nullptr, bytes_split_row},                                 \
    {owner, "splitlines", nullptr, bytes_splitlines_row},                       \
    {owner, "upper", nullptr, bytes_case_row<true>},                            \
    {owner, "lower", nullptr, bytes_case_row<false>},                           \
    {owner, "replace", nullptr, bytes_replace_row}

constexpr NativeFunction kBytesMethods[] = {TW_SHARED_ROWS("bytes")};
// The shared rows followed by the ones that change the object or copy it as a bytearray. Keeping
// these out of kBytesMethods is what leaves bytes without in-place methods.
constexpr NativeFunction kByteArrayMethods[] = {
    TW_SHARED_ROWS("bytearray"),
    {"bytearray", "__init__", nullptr, bytearray_init_row},
    {"bytearray", "append", nullptr, bytearray_append_row},
    {"bytearray", "extend", nullptr, bytearray_extend_row},
    {"bytearray", "insert", nullptr, bytearray_insert_row},
    {"bytearray", "pop", nullptr, bytearray_pop_row},
    {"bytearray", "remove", nullptr, bytearray_remove_row},
    {"bytearray", "clear", nullptr, bytearray_clear_row},
    {"bytearray", "copy", nullptr, bytearray_copy_row},
    {"bytearray", "reverse", nullptr, bytearray_reverse_row},
};
#undef TW_SHARED_ROWS
constexpr NativeClass kBytesClass{"bytes", kBytesMethods, {}};
constexpr NativeClass kByteArrayClass{"bytearray", kByteArrayMethods, {}};
// fromhex stays outside the method tables because it is attached as a class method: it is called
// on the class and has no bytes receiver to check.
constexpr NativeFunction kBytesFromHex{"bytes", "fromhex", nullptr, fromhex_row<false>};
constexpr NativeFunction kByteArrayFromHex{"bytearray", "fromhex", nullptr, fromhex_row<true>};

}  // namespace

namespace strarg {

// An empty optional means that the key is not a slice, which callers answer by declining; a slice
// with a bad part is an error instead. For [:-1] the parts are absent, -1 and absent, and
// resolve_slice works them out against length, so length must be the size at the moment the slice
// is applied.
PyResult<std::optional<ResolvedSlice>> slice_of(NativeRuntime& rt, const Value& key, std::uint64_t length) {
    const HeapSlot* slot = rt.heap().get_if_object(key);
    const auto* slice = slot ? std::get_if<SlicePayload>(&slot->object) : nullptr;
    if (!slice) return std::optional<ResolvedSlice>();
    std::optional<std::int64_t> parts[3];
    const Value values[3] = {slice->start, slice->stop, slice->step};
    for (int k = 0; k < 3; ++k) {
        // A part left out, as None or as an absent value, stays an empty optional, so that
        // resolve_slice can tell it from a given 0.
        if (values[k].is_none() || values[k].is_absent()) continue;
        parts[k] = int64_of(rt, values[k]);
        if (!parts[k]) return fail(PyError::type_error("slice indices must be integers or None or have an __index__ method"));
    }
    TW_TRY(r, resolve_slice(length, parts[0], parts[1], parts[2]));
    return std::optional(r);
}

}  // namespace strarg

Slot bytes_len(NativeRuntime& rt, Value self) {
    TW_TRY(b, bytes_view(rt, self));
    if (!b) return not_applicable();
    return std::optional(Value::from_int(std::int64_t(b->size())));
}

// Handles integer keys; a slice has no int64 value and is declined here. The answer is an int and
// not a one-byte object: b"A"[0] is 65.
Slot bytes_getitem(NativeRuntime& rt, Value self, Value key) {
    auto index = int64_of(rt, key);
    if (!index) return not_applicable();
    TW_TRY(b, bytes_view(rt, self));
    if (!b) return not_applicable();
    TW_TRY(byte, byte_at(*b, *index, is_bytearray(rt, self)));
    return std::optional(Value::from_int(byte));
}

// Both sides must be bytes-like or the slot declines. The left operand decides the kind of the
// result: bytearray + bytes is a bytearray, bytes + bytearray is bytes.
Slot bytes_concat(NativeRuntime& rt, Value self, Value other) {
    TW_TRY(left, bytes_of(rt, self));
    if (!left) return not_applicable();
    TW_TRY(right, bytes_of(rt, other));
    if (!right) return not_applicable();
    MeterCharges charges(number_env(rt));
    TW_TRY(out, bytes_concat(charges, *left, *right));
    return slot_value(make_bytes(rt, std::move(out), is_bytearray(rt, self)));
}

Slot bytes_repeat(NativeRuntime& rt, Value a, Value b) {
    TW_TRY(first, bytes_of(rt, a));
    // Either operand may be the sequence. For 3 * b"ab" the first is not bytes-like, so content
    // comes from b and the roles are swapped, with seq = b and count = a. When both are
    // bytes-like, the second is taken as the count and is declined below as not a number.
    Value seq = a, count = b;
    std::optional<std::string> content = std::move(first);
    if (!content) {
        TW_TRY(second, bytes_of(rt, b));
        if (!second) return not_applicable();
        content = std::move(second);
        seq = b, count = a;
    }
    // repeat_count: negative counts are 0, counts beyond 64 bits overflow, other values decline.
    std::int64_t n;
    if (auto small = int64_of(rt, count)) {
        n = *small;
    } else {
        const NumericView v = py_numeric_view(rt.heap(), count);
        // A U64 count has no sign, so it is refused as too large without a look at its value. The
        // Big kind can be negative and is sorted by sign: -2**70 becomes 0 repeats, 2**70
        // overflows.
        if (v.kind == NumericView::U64) return fail(PyError::overflow_error("sequence repeat is too large"));
        if (v.kind != NumericView::Big) return not_applicable();
        if (mpz_sgn(v.big->get()) < 0) n = 0;
        else return fail(PyError::overflow_error("sequence repeat is too large"));
    }
    const bool bytearray = is_bytearray(rt, seq);
    MeterCharges charges(number_env(rt));
    TW_TRY(out, bytes_repeat(charges, *content, n, bytearray));
    return slot_value(make_bytes(rt, std::move(out), bytearray));
}

Slot bytearray_setitem(NativeRuntime& rt, Value self, Value key, Value value) {
    TW_TRY(checked, bytearray_content(rt, self));
    // Storing one byte leaves the length alone, so this path uses neither charges nor a sizer. The
    // value is passed on as an optional, which leaves it to bytearray_set_item to answer for one
    // that is not an int.
    if (auto index = int64_of(rt, key)) {
        TW_CHECK(bytearray_set_item(*checked, *index, int64_of(rt, value)));
        return std::optional(Value::none());
    }
    const HeapSlot* key_slot = rt.heap().get_if_object(key);
    // The key's type is settled before the value is read, so an unsupported key is declined
    // without iterating over the value.
    if (!key_slot || !std::holds_alternative<SlicePayload>(key_slot->object)) return not_applicable();
    TW_TRY(bytes, materialize_bytes(rt, value));
    // Fetched again because gathering the value may have run Python code that resized this
    // bytearray. The slice is resolved after that, against the present size; bounds worked out
    // earlier could reach past the end.
    TW_TRY(content, bytearray_content(rt, self));
    TW_TRY(slice, strarg::slice_of(rt, key, content->size()));
    if (!slice) return not_applicable();
    MeterCharges charges(number_env(rt));
    HeapSizer sizer(rt, self);
    TW_CHECK(bytearray_set_slice(charges, sizer, *content, *slice, bytes));
    return std::optional(Value::none());
}

Slot bytearray_delitem(NativeRuntime& rt, Value self, Value key) {
    // One fetch of the content is enough here, since deletion has no value to gather. Both paths
    // shorten the object and so pass the sizer on, which reports the freed bytes to the heap.
    TW_TRY(content, bytearray_content(rt, self));
    MeterCharges charges(number_env(rt));
    HeapSizer sizer(rt, self);
    if (auto index = int64_of(rt, key)) {
        TW_CHECK(bytearray_del_item(charges, sizer, *content, *index));
        return std::optional(Value::none());
    }
    TW_TRY(slice, strarg::slice_of(rt, key, content->size()));
    if (!slice) return not_applicable();
    TW_CHECK(bytearray_del_slice(charges, sizer, *content, *slice));
    return std::optional(Value::none());
}

const NativeClass& bytes_native_class() { return kBytesClass; }
const NativeClass& bytearray_native_class() { return kByteArrayClass; }

// Connects the method tables to the built-in type ids. The fromhex functions are attached
// separately from the tables, once for each class, so that each builds its own kind.
void attach_string_classes(TypeRegistry& registry, Symbols& symbols) {
    registry.attach_native_class(symbols, type_id(BuiltinType::String), str_native_class());
    registry.attach_native_class(symbols, type_id(BuiltinType::Bytes), bytes_native_class());
    registry.attach_class_method(symbols, type_id(BuiltinType::Bytes), kBytesFromHex);
    registry.attach_native_class(symbols, type_id(BuiltinType::ByteArray), bytearray_native_class());
    registry.attach_class_method(symbols, type_id(BuiltinType::ByteArray), kByteArrayFromHex);
}

}  // namespace tw::py
