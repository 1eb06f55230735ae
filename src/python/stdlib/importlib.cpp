// The `_importlib` native module: importing a module by its absolute name, making an empty
// module object, and running a source file of the machine inside a module. The stored
// `importlib` and `importlib.util` build import_module, specs and loaders on it.
#include <array>

#include "python/stdlib/native_checks.h"
#include "python/stdlib/native_rows.h"
#include "python/types/native_args.h"
#include "python/vm/call.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

PyResult<Value> import_module(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_importlib.import_module", 1, 1));
    TRY_ASSIGN(name, native_expect_str(rt, call.positional[0]));
    return rt.import_module(name);
}

PyResult<Value> new_module(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_importlib.new_module", 4, 4));
    TRY_ASSIGN(name, native_expect_str(rt, call.positional[0]));
    TRY_ASSIGN(file, native_expect_str(rt, call.positional[1]));
    return rt.new_module(name, file, call.positional[2], call.positional[3]);
}

// The value itself when it is a module; TypeError "expected module".
PyResult<Value> py_expect_module(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(category, rt.value_category(v));
    if (category != ValueCategory::Module) return fail(PyError::type_error("expected module"));
    return v;
}

PyResult<Value> exec_module(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_importlib.exec_module", 2, 2));
    TRY_ASSIGN(module, py_expect_module(rt, call.positional[0]));
    TRY_ASSIGN(path, native_expect_str(rt, call.positional[1]));
    TRY_DO(rt.exec_module(module, path));
    return Value::none();
}

constexpr std::array kFunctions{
    NativeFunction{"_importlib", "import_module", &import_module, nullptr},
    NativeFunction{"_importlib", "new_module", &new_module, nullptr},
    NativeFunction{"_importlib", "exec_module", &exec_module, nullptr},
};

}  // namespace

extern const NativeModule kImportlibNativeModule{"_importlib", kFunctions, {}};

}  // namespace tw::py
