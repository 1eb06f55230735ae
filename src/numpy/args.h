// Native argument binding: the positional-count check, declared signatures (`ArgSpec`) bound
// against a call's positional and keyword arguments, and the converters of the commonest
// argument kinds (indices, axes, arrays, tuples, dtypes, memory orders).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "numpy/array.h"
#include "numpy/ufunc.h"

namespace tw::numpy {

struct ArgSpec {
    std::string_view name;
    std::span<const std::string_view> positional;
    std::span<const std::string_view> keyword_only;
    std::size_t required = 0;
};

class BoundArgs {
public:
    // Every slot of `spec` empty.
    explicit BoundArgs(const ArgSpec& spec);
    // The slot as it is (an explicit None is a value); a name the argument list does not declare is a broken invariant.
    std::optional<Value> get(std::string_view name) const;
    // The slot with an explicit None treated as empty.
    std::optional<Value> get_optional(std::string_view name) const;
    Value required(std::string_view name) const;
    // The slots in the argument list's order: its positional parameters, then its keyword-only ones.
    std::span<std::optional<Value>> slots() { return many_.empty() ? std::span(few_).first(count_) : std::span(many_); }
    std::span<const std::optional<Value>> slots() const {
        return many_.empty() ? std::span(few_).first(count_) : std::span(many_);
    }

private:
    // The slots of every signature but the longest are held in place: binding allocates nothing.
    static constexpr std::size_t kInPlace = 10;
    const ArgSpec* spec_;
    std::size_t count_;
    std::array<std::optional<Value>, kInPlace> few_{};
    std::vector<std::optional<Value>> many_;
};

PyStatus native_check_positional_arity(std::size_t count, std::string_view name, std::size_t min, std::size_t max);
PyResult<BoundArgs> bind_args(const ArgSpec& spec, const py::NativeCall& call);

PyResult<std::int64_t> value_to_index(NativeRuntime& rt, Value v);
PyResult<std::size_t> normalize_axis(std::int64_t axis, std::size_t ndim);
PyResult<std::optional<NdArrayRef>> optional_ndarray_argument(NativeRuntime& rt, std::optional<Value> v);
PyResult<Value> value_expect_tuple(NativeRuntime& rt, Value v);
PyResult<std::optional<DType>> optional_dtype_argument(NativeRuntime& rt, std::optional<Value> v);
PyResult<ArrayOrder> array_order_parse(NativeRuntime& rt, std::optional<Value> v, ArrayOrder fallback);
// A `casting=` argument: its rule, `fallback` when absent; a value that is not a str reads as ""
// (refused by the rule parser).
PyResult<Casting> casting_argument(NativeRuntime& rt, std::optional<Value> v, Casting fallback);

}  // namespace tw::numpy
