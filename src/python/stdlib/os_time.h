// The method of the environment object `_os.environ` (`tarnwick.environment`).
#pragma once

namespace tw::py {

class TypeRegistry;
class Symbols;

void attach_environment_class(TypeRegistry& registry, Symbols& symbols);

}  // namespace tw::py
