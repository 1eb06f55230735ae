// The native linear-algebra module `_numpy_linalg`.
#pragma once

#include "python/objects/descriptors.h"

namespace tw::numpy {

const py::NativeModule& linalg_native_module();

}  // namespace tw::numpy
