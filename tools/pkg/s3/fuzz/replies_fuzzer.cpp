// What the dump uploader reads from an object store's answers: the header
// lines libcurl hands over, the error document, the upload ID of a started
// upload, the keys of a listing and a completion's verdict. The store is
// outside input: none of these may crash, and what they return must stay
// within what they were given.
//
// An input is a two-byte big-endian HTTP status, then the header lines, a
// blank line ("\r\n\r\n") and the body.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/pkg/s3/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  s3::Response r;
  r.status = long{data[0]} << 8 | data[1];
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string_view head = text;
  if (size_t end = text.find("\r\n\r\n"); end != std::string_view::npos) {
    head = text.substr(0, end + 2);
    r.body = std::string(text.substr(end + 4));
  }
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    const size_t n = nl == std::string_view::npos ? head.size() : nl + 1;
    s3::AddHeaderLine(head.substr(0, n), r.headers);
    head.remove_prefix(n);
  }
  for (const auto& [name, value] : r.headers) {
    for (char c : name) {
      if (std::isupper(static_cast<unsigned char>(c))) __builtin_trap();
    }
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == '\r' ||
                           value.back() == '\n' || value.back() == ' ')) {
      __builtin_trap();
    }
  }

  const std::string id = s3::UploadID(r.body);
  if (id.size() > r.body.size()) __builtin_trap();
  size_t keyBytes = 0;
  for (const auto& k : s3::UploadKeys(r.body)) keyBytes += k.size();
  if (keyBytes > r.body.size()) __builtin_trap();
  // The code and the message are each a part of the body (they may overlap).
  const base::Error err = s3::StatusError("upload part", r);
  if (!err || err.message().size() > 2 * r.body.size() + 64) __builtin_trap();
  (void)s3::CompletionFailed(r);
  return 0;
}
