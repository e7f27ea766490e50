#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

namespace protoutil {

// The name peers of the platform print for a status code ("NotFound",
// "DeadlineExceeded"); "Code(%d)" for a number outside the standard set.
std::string StatusCodeName(grpc::StatusCode code);

// A failed status as the platform's services render it in logs and metric
// labels: "rpc error: code = NotFound desc = event not exist".
std::string StatusText(const grpc::Status& status);

}  // namespace protoutil
