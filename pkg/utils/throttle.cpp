/*
 * Defines the one error object behind every refusal by RunWithTimeRegulate.
 */
#include "pkg/utils/throttle.h"

namespace utils {

const base::Error ErrVeryOftenRunFunc = base::Error::New("very often run func");

}  // namespace utils
