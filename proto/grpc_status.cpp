/*
 * Renders gRPC statuses as text, with StatusText building on StatusCodeName for the code.
 */
#include "proto/grpc_status.h"

#include <array>

namespace protoutil {

std::string StatusCodeName(grpc::StatusCode code) {
  // Indexed by the numeric code, so the order must follow it: NOT_FOUND is 5, the sixth entry.
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int n = static_cast<int>(code);
  // Guards the index; 17 falls through to "Code(17)".
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[static_cast<size_t>(n)]);
  return "Code(" + std::to_string(n) + ")";
}

std::string StatusText(const grpc::Status& status) {
  return "rpc error: code = " + StatusCodeName(status.error_code()) + " desc = " + status.error_message();
}

}  // namespace protoutil
