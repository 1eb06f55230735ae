// Static descriptors of what native code contributes to the Python world: native modules
// (function and constant rows), the methods and properties of builtin types (native classes),
// and the registered value kinds of the numeric array library. The tables are read-only process
// data; Python values refer to a row through its interned static definition.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/heap/error.h"
#include "python/heap/value.h"

namespace tw::py {

class NativeRuntime;  // the interface native code reaches the interpreter through

// The positional values of a native call: a few in place, more in a vector, so that the
// common call allocates nothing. Converts to and from `std::vector<Value>`.
class NativeArgs {
public:
    using value_type = Value;
    using size_type = std::size_t;
    using iterator = Value*;
    using const_iterator = const Value*;
    static constexpr std::size_t kInline = 4;

    // The inline values are left unset: only those below `size_` are ever read.
    NativeArgs() {}
    NativeArgs(std::initializer_list<Value> values) { assign(values.begin(), values.end()); }
    NativeArgs(const std::vector<Value>& values) { assign(values.begin(), values.end()); }
    NativeArgs(std::vector<Value>&& values) {
        if (values.size() <= kInline) {
            assign(values.begin(), values.end());
        } else {
            spill_ = std::move(values);
            size_ = spill_.size();
        }
    }
    template <class It>
    NativeArgs(It first, It last) {
        assign(first, last);
    }
    NativeArgs(const NativeArgs& o) { assign(o.begin(), o.end()); }
    NativeArgs(NativeArgs&& o) noexcept { take(std::move(o)); }
    NativeArgs& operator=(const NativeArgs& o) {
        if (this != &o) assign(o.begin(), o.end());
        return *this;
    }
    NativeArgs& operator=(NativeArgs&& o) noexcept {
        if (this != &o) take(std::move(o));
        return *this;
    }

    template <class It>
    void assign(It first, It last) {
        const auto n = std::size_t(std::distance(first, last));
        if (n <= kInline) {
            spill_.clear();
            std::copy(first, last, inline_.begin());
        } else {
            spill_.assign(first, last);
        }
        size_ = n;
    }
    void push_back(const Value& v) {
        if (size_ < kInline) {
            inline_[size_++] = v;
            return;
        }
        if (size_ == kInline) spill_.assign(inline_.begin(), inline_.end());
        spill_.push_back(v);
        ++size_;
    }
    void clear() {
        spill_.clear();
        size_ = 0;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Value* data() { return size_ > kInline ? spill_.data() : inline_.data(); }
    const Value* data() const { return size_ > kInline ? spill_.data() : inline_.data(); }
    Value* begin() { return data(); }
    Value* end() { return data() + size_; }
    const Value* begin() const { return data(); }
    const Value* end() const { return data() + size_; }
    Value& operator[](std::size_t i) { return data()[i]; }
    const Value& operator[](std::size_t i) const { return data()[i]; }
    const Value& at(std::size_t i) const {
        if (i >= size_) throw std::out_of_range("native call argument index");
        return data()[i];
    }
    Value& front() { return data()[0]; }
    const Value& front() const { return data()[0]; }
    Value& back() { return data()[size_ - 1]; }
    const Value& back() const { return data()[size_ - 1]; }

    operator std::span<const Value>() const { return {data(), size_}; }
    operator std::vector<Value>() const& { return std::vector<Value>(begin(), end()); }
    operator std::vector<Value>() && {
        if (size_ > kInline) {
            size_ = 0;
            return std::move(spill_);
        }
        return std::vector<Value>(begin(), end());
    }

private:
    void take(NativeArgs&& o) {
        size_ = o.size_;
        if (size_ > kInline) {
            spill_ = std::move(o.spill_);
        } else {
            spill_.clear();
            std::copy(o.inline_.begin(), o.inline_.begin() + std::ptrdiff_t(size_), inline_.begin());
        }
        o.size_ = 0;
        o.spill_.clear();
    }

    std::size_t size_ = 0;
    union {
        std::array<Value, kInline> inline_;
    };
    std::vector<Value> spill_;  // all the values once there are more than kInline
};

// The arguments of a native call: positional values and (name, value) keyword pairs.
struct NativeCall {
    NativeArgs positional;
    std::vector<std::pair<std::string, Value>> keywords;
};

using NativeModuleFn = PyResult<Value> (*)(NativeRuntime& rt, NativeCall call);
using NativeMethodFn = PyResult<Value> (*)(NativeRuntime& rt, Value receiver, NativeCall call);
using NativeGetterFn = PyResult<Value> (*)(NativeRuntime& rt, Value receiver);

struct NativeFunction {
    std::string_view owner;  // module or class name, for representations
    std::string_view name;
    // Module functions use `module_handler`; methods and class methods `method_handler` (a class
    // method receives the class value as its receiver).
    NativeModuleFn module_handler = nullptr;
    NativeMethodFn method_handler = nullptr;
};

struct NativeProperty {
    std::string_view owner;
    std::string_view name;
    NativeGetterFn getter = nullptr;
};

struct ValueKindDef;
using LazyBuilderFn = PyResult<Value> (*)(NativeRuntime& rt);

enum class ConstantTag : std::uint64_t { Int = 0, Float = 1, Str = 2, Lazy = 3, TypeRef = 4 };

struct NativeConstant {
    ConstantTag tag = ConstantTag::Int;
    std::string_view name;
    std::int64_t int_value = 0;
    double float_value = 0;
    std::string_view text;
    LazyBuilderFn builder = nullptr;
    const ValueKindDef* kind = nullptr;  // TypeRef
    std::uint64_t index = 0;             // TypeRef: the payload
};

// A native module and a native class share one shape: a name, function rows, and member rows
// (constants for a module, properties for a class).
struct NativeModule {
    std::string_view name;
    std::span<const NativeFunction> functions;
    std::span<const NativeConstant> constants;
};
struct NativeClass {
    std::string_view name;
    std::span<const NativeFunction> functions;
    std::span<const NativeProperty> properties;
};

// Operator functions of a value kind: a Value, not applicable (nullopt) or an error.
using KindUnaryFn = PyResult<std::optional<Value>> (*)(NativeRuntime& rt, Value self);
using KindBinaryFn = PyResult<std::optional<Value>> (*)(NativeRuntime& rt, Value self, Value other);
// The number a registered value stands for, read by its kind's scalar hook from the payload words
// (the second word is zero for a value held inline): a bool, int or float held as a plain Value,
// an unsigned 64-bit integer above the int range, or a complex.
struct KindScalar {
    enum Kind : std::uint8_t { Plain, U64, Complex } kind = Plain;
    Value plain;
    std::uint64_t u64 = 0;
    double real = 0, imag = 0;
};
using KindScalarFn = std::optional<KindScalar> (*)(const ValueKindDef& def, std::uint64_t low, std::uint64_t high);
// The charges of a native step whose only objects are scratch 0-d arrays that nothing reads:
// `work` CPU units and, per array in its order, a native memory charge of memory[k] bytes and the
// array over storage[k] bytes (its storage and array objects). The same charges are kept summed
// as the heap takes them when the roots are dropped at once: all CPU units (those of the memory
// and of the objects included), the native memory, and the objects' modeled sizes, two per array
// (its storage's object, then its array object), with their sum.
struct ScratchCharges {
    std::uint64_t work = 0;
    std::uint8_t arrays = 0;
    std::array<std::uint32_t, 5> memory{}, storage{};
    std::uint64_t cpu = 0, native = 0, object_bytes = 0;
    std::array<std::uint32_t, 10> objects{};
};
// What an operator function of a value kind does on single values held in Values when all it
// makes is such scratch arrays: its result, and its charges, which the kind keeps (unchanged
// until the kind's next step on the same thread).
struct ScratchArraysStep {
    Value result;
    const ScratchCharges* charges = nullptr;
};
// `a op b` (op a BinaryOperator) with `a` of the kind, or `a` a Python int, float or bool and `b`
// of the kind: true with the step the kind's forward (reflected) operator function would take,
// false, with nothing done, when it may do anything else.
using KindQuickBinaryFn = bool (*)(std::uint8_t op, Value a, Value b, ScratchArraysStep& step);
// The truth of a value of the kind held in its Value, as its __bool__ gives it without charges;
// nothing when that may do anything else.
using KindQuickTruthFn = std::optional<bool> (*)(Value v);
// `op v` (op a UnaryOperator other than `not`) by the kind's unary operator, as quick_binary for
// the binary operators.
using KindQuickUnaryFn = bool (*)(std::uint8_t op, Value v, ScratchArraysStep& step);

// The forty optional operator functions, in this order.
inline constexpr std::array<std::string_view, 40> kValueKindOperators = {
    "__repr__",  "__str__",      "__bool__",     "__getitem__", "__pos__",      "__neg__",  "__invert__",
    "__abs__",   "__add__",      "__radd__",     "__sub__",     "__rsub__",     "__mul__",  "__rmul__",
    "__truediv__", "__rtruediv__", "__floordiv__", "__rfloordiv__", "__mod__",  "__rmod__", "__divmod__",
    "__rdivmod__", "__pow__",    "__rpow__",     "__lshift__",  "__rlshift__",  "__rshift__", "__rrshift__",
    "__and__",   "__rand__",     "__xor__",      "__rxor__",    "__or__",       "__ror__",  "__eq__",
    "__ne__",    "__lt__",       "__le__",       "__gt__",      "__ge__",
};

// A function pointer of any signature, cast back to its own type where it is called.
using AnyFn = void (*)();

struct ValueKindBase {
    enum Tag : std::uint64_t { Kind = 0, Float = 1, Complex = 2 } tag = Kind;
    const ValueKindDef* kind = nullptr;
};

struct ValueKindDef {
    std::string_view name;
    NativeModuleFn constructor = nullptr;
    std::span<const NativeFunction> methods;
    std::span<const NativeProperty> properties;
    std::span<const ValueKindBase> bases;
    // Unary for __repr__, __str__, __bool__, __pos__, __neg__, __invert__, __abs__; binary for the
    // rest. Null entries are inherited.
    std::array<AnyFn, 40> operators{};
    NativeModuleFn call_hook = nullptr;
    KindScalarFn scalar_hook = nullptr;
    KindQuickBinaryFn quick_binary = nullptr;
    // `self op other` (op a CompareOperator, Eq to GtE) by the kind's comparison operator on
    // `self` of the kind, as quick_binary for the binary operators.
    KindQuickBinaryFn quick_compare = nullptr;
    KindQuickTruthFn quick_truth = nullptr;
    KindQuickUnaryFn quick_unary = nullptr;
};

// The 24 value kinds in registration order; kind k is type identity 43 + k. Built once.
const std::vector<const ValueKindDef*>& value_kind_list();

// The extension hook of a library above the runtime (the array library) that completes these
// rows: their constructors, operators, methods, properties and call hooks. When a library
// linked into the program defines it, the table calls it once, as it is built, with the 24 rows
// in registration order (the names and bases are already set and must stay). Undefined (a weak
// reference), the rows keep the runtime's stubs.
[[gnu::weak]] void extend_value_kinds(std::span<ValueKindDef> kinds);
// The same library's methods and properties of the `numpy.ndarray` builtin type, attached when
// a type registry is built; undefined, the type has none.
[[gnu::weak]] NativeClass extension_ndarray_class();
namespace value_kind_detail {
// The table's rows once it is built (null before), which value_kind_at reads without the guard
// of the table's first use.
extern std::atomic<const ValueKindDef* const*> built_rows;
// Entry k (below 24) of the table, built first.
const ValueKindDef* row_after_building(std::uint64_t k);
}  // namespace value_kind_detail

// Entry k, or null when k is not below 24.
inline const ValueKindDef* value_kind_at(std::uint64_t k) {
    if (k >= 24) return nullptr;
    if (const ValueKindDef* const* rows = value_kind_detail::built_rows.load(std::memory_order_acquire)) [[likely]]
        return rows[k];
    return value_kind_detail::row_after_building(k);
}

}  // namespace tw::py
