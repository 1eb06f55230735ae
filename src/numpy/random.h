// The `_numpy_random` native module (random_module.cpp): seeding and every per-draw loop of
// numpy.random over the PCG64 generator.
#pragma once

#include "python/objects/descriptors.h"

namespace tw::numpy {

const py::NativeModule& numpy_random_module();

}  // namespace tw::numpy
