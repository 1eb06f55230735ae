// Attribute sites that answer a builtin type's native getter (an array's `shape`, `ndim`, `dtype`
// or `T`, a complex number's `real`) for the values of that type held in the heap, with the
// charges of the lookup they skip.
#pragma once

#include <cstdint>

#include "python/heap/error.h"
#include "python/heap/heap.h"
#include "python/heap/value.h"
#include "python/vm/exec_state.h"

namespace tw::py {

struct RuntimeContext;

namespace vm {

// The kind of a LoadAttr site whose last generic run found a native getter on a builtin type for
// a heap value of that type that holds no attributes of its own: `key` the type << 32 (a builtin
// type's attributes never change), `slot` the units of the type lookup's walk to the getter,
// `value` the getter (see `load_cached_builtin_getter`).
inline constexpr std::uint32_t kBuiltinGetterSiteKind = 23;

// Whether `site` is such a site answering for the heap value `s`.
inline bool builtin_getter_site_answers(const SiteEntry& site, const HeapSlot* s) {
    return site.kind == kBuiltinGetterSiteKind && site.key == std::uint64_t(s->type_id) << 32;
}

// LoadAttr from `obj` at a site of that kind that answers for it: the charges of the type lookup's
// walk, then what the getter gives for `obj`, a failure handled as the generic load handles it
// (`property_getter_failed`). Absent, with nothing charged, when the meter has no room for the
// walk (the general lookup then runs and stops where it stops).
PyResult<Value> load_cached_builtin_getter(RuntimeContext& ctx, Value obj, const SiteEntry& site);

}  // namespace vm
}  // namespace tw::py
