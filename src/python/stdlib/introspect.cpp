// The `_tarnwick_introspect` native module: the parameter list the compiler recorded for a
// Python function, and whether a function or a suspended frame is a generator or a coroutine.
// The stored `inspect` builds signatures and predicates on them.
#include <array>

#include "python/stdlib/native_checks.h"
#include "python/stdlib/native_rows.h"
#include "python/types/native_args.h"
#include "python/vm/call.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

constexpr std::string_view kKindNames[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                           "KEYWORD_ONLY", "VAR_KEYWORD"};

PyResult<Value> parameters(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "parameters", 1, 1));
    TRY_ASSIGN(recorded, rt.signature_parameters(call.positional[0]));
    if (!recorded) return Value::none();
    TRY_DO(rt.charge_work(recorded->size()));
    std::vector<Value> records;
    records.reserve(recorded->size());
    for (ParameterRecord& p : *recorded) {
        TRY_ASSIGN(name, rt.new_str(std::move(p.name)));
        TRY_ASSIGN(kind, rt.new_str(std::string(kKindNames[std::min<std::size_t>(p.kind, 4)])));
        const bool has_default = p.default_value.has_value();
        TRY_ASSIGN(record, rt.new_tuple({name, kind, Value::from_bool(has_default),
                                         has_default ? *p.default_value : Value::none()}));
        records.push_back(record);
    }
    return rt.new_list(std::move(records));
}

PyResult<Value> flags(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "flags", 1, 1));
    const std::optional<std::pair<bool, bool>> f = rt.function_flags(call.positional[0]);
    if (!f) return Value::none();
    return rt.new_tuple({Value::from_bool(f->first), Value::from_bool(f->second)});
}

constexpr std::array kFunctions{
    NativeFunction{"_tarnwick_introspect", "parameters", &parameters, nullptr},
    NativeFunction{"_tarnwick_introspect", "flags", &flags, nullptr},
};

}  // namespace

extern const NativeModule kIntrospectNativeModule{"_tarnwick_introspect", kFunctions, {}};

}  // namespace tw::py
