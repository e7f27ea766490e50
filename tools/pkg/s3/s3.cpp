/*
 * Sends signed requests to an object store, each on a libcurl handle of its own, and builds the
 * bucket and object calls on top. Every call goes through Client::Do, which returns an error only
 * when no complete reply was obtained; an HTTP error status is still a Response, and the caller
 * judges it. The libcurl callbacks fill that Response while the transfer runs. The streamed upload
 * is the one call with several steps: it starts an upload, sends the parts in order, then
 * completes it, or aborts it on failure.
 */
#include "tools/pkg/s3/s3.h"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "tools/pkg/httpclient/pool.h"
#include "tools/pkg/s3/replies.h"

namespace s3 {

const base::Error kNotFound = base::Error::New("object not found");

namespace {

// Yields 64 lower-case digits, two per byte with the high half first: 0xa7 gives "a7". An empty
// body is hashed too, so requests without one still carry a valid hash.
std::string HexSHA256(std::span<const uint8_t> data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), md);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Shared between Do and CollectBody. The flag over lets Do tell a reply past the limit from other
// failed transfers.
struct BodySink {
  std::string* body;
  size_t limit;
  bool over = false;
};

size_t CollectBody(char* ptr, size_t size, size_t n, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  // The body never grows past limit, so the subtraction cannot wrap. With a limit of 1000 and 600
  // bytes held, a block of 400 is taken and one of 401 is refused whole.
  if (size * n > sink.limit - sink.body->size()) {
    // Taking less than offered ends the transfer here.
    sink.over = true;
    return 0;
  }
  sink.body->append(ptr, size * n);
  return size * n;
}

size_t CollectHeader(char* ptr, size_t size, size_t n, void* user) {
  AddHeaderLine(std::string_view(ptr, size * n), *static_cast<std::map<std::string, std::string>*>(user));
  // Lines without a colon also count as consumed; a smaller number would make libcurl fail the
  // transfer.
  return size * n;
}

// Percent-encodes every byte but the unreserved ones (and '/' when kept).
std::string PercentEncode(std::string_view s, bool keep_slash) {
  std::string out;
  static const char* kHex = "0123456789ABCDEF";
  // The byte must be unsigned: a negative char would break isalnum and the index into kHex. 0xC3
  // becomes "%C3", and "a/b" becomes "a%2Fb" unless the slash is kept.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ObjectPath(std::string_view bucket, std::string_view object) {
  return "/" + std::string(bucket) + "/" + std::string(object);
}

}  // namespace

std::string EncodePath(std::string_view path) { return PercentEncode(path, true); }

base::Result<std::shared_ptr<Client>> Client::New(Options options) {
  if (options.endpoint.empty()) return base::Error::New("empty endpoint");
  if (options.endpoint.find("://") != std::string::npos || options.endpoint.find('/') != std::string::npos) {
    return base::Errorf("endpoint {} must be host and port only", options.endpoint);
  }
  if (options.accessKey.empty() || options.secretKey.empty()) return base::Error::New("empty credentials");
  if (options.maxParts < 1 || options.maxParts > kMaxParts) return base::Errorf("max parts {} out of range", options.maxParts);
  httpclient::InitDefaultPool();
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

base::Result<Response> Client::Do(std::string_view method, std::string_view path, std::string_view query,
                                  std::span<const uint8_t> body, size_t max_reply) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Error::New("curl_easy_init failed");
  httpclient::UseDefaultPool(curl);
  std::string url = (options_.useSSL ? "https://" : "http://") + options_.endpoint + EncodePath(path);
  if (!query.empty()) url += "?" + std::string(query);
  std::string sigv4 = "aws:amz:" + options_.region + ":s3";
  // The store checks the payload hash it is given against the body; libcurl
  // signs the header along with the others.
  std::string sha = "x-amz-content-sha256: " + HexSHA256(body);
  // libcurl does not copy this list, so it is freed only after the transfer. "Expect:" without a
  // value removes that header, which avoids waiting for a 100 Continue before a large body. The
  // content type replaces the form type libcurl sends by default with POSTFIELDS.
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, sha.c_str());
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  Response r;
  BodySink sink{&r.body, max_reply};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, options_.accessKey.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, options_.secretKey.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (options_.insecureSkipVerify) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  std::string m(method);
  // HEAD needs NOBODY: with only the method name changed, libcurl would wait for a body that never
  // comes. GET is the default and needs no option.
  if (m == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (m == "PUT" || m == "POST") {
    // PUT also sends its body through POSTFIELDS, with the method name replaced above. libcurl
    // keeps only the pointer, so body must stay valid until the transfer ends. The explicit size
    // lets parts contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Tested before rc, because stopping in CollectBody also makes the transfer fail, and libcurl's
  // general write error would hide the reason.
  if (sink.over) return base::Errorf("{} {}: reply body larger than {} bytes", m, url, max_reply);
  if (rc != CURLE_OK) {
    // The URL names only the endpoint and the object: no credential is in it.
    return base::Errorf("{} {}: {}", m, url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  return r;
}

base::Result<bool> Client::BucketExists(std::string_view bucket) {
  auto r = Do("HEAD", "/" + std::string(bucket), "");
  if (!r.ok()) return r.error();
  if (r->status == 200) return true;
  if (r->status == 404) return false;
  // A HEAD reply has no body, so this error carries only the status, for example 403.
  return StatusError("head bucket", *r);
}

base::Error Client::MakeBucket(std::string_view bucket) {
  auto r = Do("PUT", "/" + std::string(bucket), "");
  if (!r.ok()) return r.error();
  if (r->status != 200) return StatusError("make bucket", *r);
  return {};
}

base::Result<std::string> Client::GetObject(std::string_view bucket, std::string_view object, size_t max_size) {
  auto r = Do("GET", ObjectPath(bucket, object), "", {}, max_size);
  if (!r.ok()) return r.error();
  // Any 404 counts as a missing object, so a missing bucket looks the same to the caller.
  if (r->status == 404) return kNotFound;
  if (r->status != 200) return StatusError("get object", *r);
  return std::move(r->body);
}

base::Result<std::vector<std::string>> Client::ListMultipartUploads(std::string_view bucket) {
  auto r = Do("GET", "/" + std::string(bucket), "uploads=");
  if (!r.ok()) return r.error();
  if (r->status != 200) return StatusError("list multipart uploads", *r);
  return UploadKeys(r->body);
}

// Holds one part in memory at a time, however long the stream is. Until the upload ID is known
// there is nothing to abort; from then on each error return goes through abort.
base::Result<uint64_t> Client::PutObjectStream(std::string_view bucket, std::string_view object, ByteSource& source,
                                               size_t part_size) {
  const std::string path = ObjectPath(bucket, object);
  auto started = Do("POST", path, "uploads=");
  if (!started.ok()) return base::Error::Wrap("create multipart upload", started.error());
  if (started->status != 200) return StatusError("create multipart upload", *started);
  std::string upload_id = UploadID(started->body);
  if (upload_id.empty()) return base::Error::New("create multipart upload: no upload id in the answer");
  // The ID goes into a query value, so its slashes are encoded too. Parts, completion and abort
  // all use this same string.
  const std::string id_query = "uploadId=" + PercentEncode(upload_id, false);

  // Returns the error that caused the abort, so the caller sees the first failure. If the abort
  // fails as well, its reason is appended in brackets.
  auto abort = [&](base::Error err) -> base::Error {
    auto r = Do("DELETE", path, id_query);
    if (!r.ok()) return base::Errorf("{} (abort failed: {})", err.message(), r.error().message());
    if (r->status != 204 && r->status != 200) {
      return base::Errorf("{} (abort failed: {})", err.message(), StatusError("abort", *r).message());
    }
    return err;
  };

  std::vector<uint8_t> part(part_size);
  std::vector<std::string> etags;
  uint64_t total = 0;
  bool at_end = false;
  // Reaching maxParts is a normal end: with 2 parts of 5 MiB, at most 10 MiB are read and the
  // object is then completed.
  while (!at_end && static_cast<int>(etags.size()) < options_.maxParts) {
    size_t filled = 0;
    // Read may return fewer bytes than asked for, so the part is filled before it is sent; S3
    // accepts a short part only as the last. A stream of 12 MiB gives parts of 5, 5 and 2 MiB. One
    // of 10 MiB gives two, and the third round finds nothing and stops.
    while (filled < part.size()) {
      auto n = source.Read(std::span(part).subspan(filled));
      if (!n.ok()) return abort(base::Error::Wrap("read stream", n.error()));
      if (*n == 0) {
        at_end = true;
        break;
      }
      filled += *n;
    }
    // A stream that ended on a part boundary needs no empty last part; an
    // object needs at least one.
    if (filled == 0 && !etags.empty()) break;
    // Part numbers start at 1, and etags grows only after a part succeeds, so etags[i] belongs to
    // part i + 1. The completion request relies on this.
    int number = static_cast<int>(etags.size()) + 1;
    auto r = Do("PUT", path, "partNumber=" + std::to_string(number) + "&" + id_query, std::span(part).first(filled));
    if (!r.ok()) return abort(base::Error::Wrap("upload part", r.error()));
    if (r->status != 200) return abort(StatusError("upload part", *r));
    // The lookup is in lower case because AddHeaderLine stores names that way.
    auto etag = r->headers.find("etag");
    if (etag == r->headers.end()) return abort(base::Error::New("upload part: no ETag in the answer"));
    etags.push_back(etag->second);
    total += filled;
  }

  std::string xml = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < etags.size(); ++i) {
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + XMLEscape(etags[i]) + "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  auto done = Do("POST", path, id_query, std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
  if (!done.ok()) return abort(base::Error::Wrap("complete multipart upload", done.error()));
  // The store may report a failed completion inside a 200 answer.
  if (CompletionFailed(*done)) {
    return abort(StatusError("complete multipart upload", *done));
  }
  return total;
}

}  // namespace s3
