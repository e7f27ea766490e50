#pragma once

// A client of S3-compatible object storage over libcurl, signed with AWS
// signature version 4 and addressing buckets by path
// (scheme://host[:port]/bucket/key). It covers what the traffic dump needs:
// the bucket check and the streamed multipart upload of an object of unknown
// length, plus the few calls its tests use.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace s3 {

// Parts of a streamed upload: 5 MiB each, the last one shorter.
inline constexpr size_t kPartSize = 5 * 1024 * 1024;
// The most parts one multipart upload may have.
inline constexpr int kMaxParts = 10000;
// The largest reply body read for a call of the store: its XML answers and
// errors are a few KiB (a page of a listing some hundred); a store that sends
// more is broken, and is not followed into our memory.
inline constexpr size_t kMaxReplySize = 1024 * 1024;
// The largest object GetObject reads into memory.
inline constexpr size_t kMaxObjectSize = 64 * 1024 * 1024;

struct Options {
  std::string endpoint;  // host and optional port, no scheme
  std::string accessKey;
  std::string secretKey;
  bool useSSL = false;
  bool insecureSkipVerify = false;
  std::string region = "dc1";
  // Where a streamed upload stops reading and completes the object.
  int maxParts = kMaxParts;
};

// ByteSource yields a stream of unknown length: Read returns how many bytes it
// put into buf, 0 only at the end of the stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

struct Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

class Client {
 public:
  static base::Result<std::shared_ptr<Client>> New(Options options);

  // Whether the bucket exists; an error when the store cannot tell.
  base::Result<bool> BucketExists(std::string_view bucket);
  base::Error MakeBucket(std::string_view bucket);

  // Uploads the stream as one object by multipart upload, in parts of
  // part_size: the object becomes visible when the stream ends, or after
  // maxParts parts without reading further. A failed part or completion aborts
  // the upload. Returns the bytes uploaded.
  base::Result<uint64_t> PutObjectStream(std::string_view bucket, std::string_view object, ByteSource& source,
                                         size_t part_size = kPartSize);

  // The object's bytes; the error "object not found" (matching kNotFound) when
  // there is none, and an error when it is larger than max_size.
  base::Result<std::string> GetObject(std::string_view bucket, std::string_view object,
                                      size_t max_size = kMaxObjectSize);
  // The object names of multipart uploads that were started and neither
  // completed nor aborted.
  base::Result<std::vector<std::string>> ListMultipartUploads(std::string_view bucket);

  // One signed request. path is "/bucket[/key]" unencoded; query is the
  // canonical query (sorted, "name=value" joined by "&"). A reply body larger
  // than max_reply is an error, found as soon as the bytes past it arrive.
  base::Result<Response> Do(std::string_view method, std::string_view path, std::string_view query,
                            std::span<const uint8_t> body = {}, size_t max_reply = kMaxReplySize);

  const Options& options() const { return options_; }

 private:
  explicit Client(Options options) : options_(std::move(options)) {}
  Options options_;
};

extern const base::Error kNotFound;

// Percent-encodes an object path for the request line: every byte but the
// unreserved ones and '/'.
std::string EncodePath(std::string_view path);

}  // namespace s3
