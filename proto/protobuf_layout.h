#pragma once

// Included ahead of everything by the ThreadSanitizer build (see
// CMakeLists.txt): protobuf's map fields with the layout of the library they
// link against, which is built without it. The standard library's
// configuration is read first, while the macro still stands: it decides
// once per file whether libstdc++ runs in its ThreadSanitizer mode, in which
// shared_ptr's release takes no shortcut of plain writes after an 8-byte
// load of both counts, a shortcut whose ordering against the other thread's
// 4-byte decrement ThreadSanitizer does not see.
#include <cstddef>

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")

// Without it, every release of a shared_ptr in these files would be the
// shortcut above, and reports of it would follow.
#if defined(__SANITIZE_THREAD__) && !defined(_GLIBCXX_TSAN)
#error "libstdc++ was configured without its ThreadSanitizer mode"
#endif
