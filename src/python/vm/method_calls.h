// Method loads whose bound method a call takes at once.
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

}  // namespace tw::py::vm
