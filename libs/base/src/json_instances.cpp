// The one object file of the sanitizer build that compiles the JSON library's common instantiations; every other
// one sees them declared extern through the precompiled header.
#include "base/json_instances.hpp"

ORMEL_JSON_INSTANCES()
