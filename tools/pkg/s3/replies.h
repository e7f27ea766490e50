#pragma once

// What the client reads from the store's answers: header lines, the error
// document, the upload ID of a started upload, the keys of a listing and the
// failure that a completion may report inside a 200 answer. The store is
// outside input, so each of these takes any bytes.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "tools/pkg/s3/s3.h"

namespace s3 {

// One header line as libcurl hands it over ("Name: value\r\n"): the name in
// lower case, the value without surrounding blanks. A line without a colon
// (the status line, the blank line) adds nothing.
void AddHeaderLine(std::string_view line, std::map<std::string, std::string>& headers);

// The store's own error text: its code and message when the body has them.
base::Error StatusError(std::string_view what, const Response& r);

// The UploadId of a create-multipart-upload answer, unescaped; empty when
// there is none.
std::string UploadID(std::string_view body);

// The Key of every Upload of a list-multipart-uploads answer, unescaped.
std::vector<std::string> UploadKeys(std::string_view body);

// Whether a complete-multipart-upload answer reports a failure.
bool CompletionFailed(const Response& r);

// Text escaped for an XML element of a request body.
std::string XMLEscape(std::string_view s);

}  // namespace s3
