// Methods whose data type is not built yet still exist, check their
// receiver like every method, and reject.
#pragma once

#include <node_api.h>

#include <cstddef>

namespace kesta::binding {

// The callback for Kesta method number `index` of kKestaMethods.
napi_callback not_implemented_method(std::size_t index);

}  // namespace kesta::binding
