// Method loads whose bound method a call takes at once, and the commonest such call.
#pragma once

#include "python/vm/engine.h"

namespace tw::py {
struct SiteEntry;
}

namespace tw::py::vm {

// LoadAttr of a builtin type's native method at a site that cached it for `obj`'s type (the
// top of the value stack): the lookup's charge, then the bound method the lookup would make.
// The caller stores it over `obj` at once.
PyResult<Value> load_cached_native_method(RuntimeContext& ctx, Value obj, const SiteEntry& site);

// A call site's call of list.append with one plain argument (`callee` beneath `npos` values:
// list.append beneath the list and the item, or list.append bound to the list beneath the
// item): the native call's charge, stack effect and outcome, and the method's own steps,
// without its argument record and scoped roots. The scope's next header must be the next thing
// to drop roots. False, with nothing changed, for every other call.
bool call_list_append(RuntimeContext& ctx, Value callee, std::uint32_t npos, PyResult<StepOutcome>& out);

}  // namespace tw::py::vm
