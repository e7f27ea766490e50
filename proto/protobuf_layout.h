#pragma once

// Included ahead of everything by the ThreadSanitizer build (see
// CMakeLists.txt): protobuf's map fields with the layout of the library they
// link against, which is built without it.
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
