/*
 * Reads what is needed from a store's answers by plain substring search, without building an XML
 * tree. The callers in the client pass each received header line to AddHeaderLine, then hand the
 * finished reply to the functions that pick out an error, an upload ID or the keys. Those share
 * XMLValue for finding an element and, for names and IDs, XMLUnescape for its text. No state is
 * kept between calls, and absent elements come back as empty strings.
 */
#include "tools/pkg/s3/replies.h"

#include <algorithm>
#include <cctype>

namespace s3 {
namespace {

// The text between the first <tag> at or after *from and its </tag>, or
// empty; *from then points past the </tag>.
std::string XMLValue(std::string_view xml, std::string_view tag, size_t* from = nullptr) {
  // The closing bracket is part of the pattern, so a search for Upload does not stop at
  // <UploadId>.
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t start = from ? *from : 0;
  size_t a = xml.find(open, start);
  if (a == std::string_view::npos) return {};
  a += open.size();
  size_t b = xml.find(close, a);
  if (b == std::string_view::npos) return {};
  if (from) *from = b + close.size();
  return std::string(xml.substr(a, b - a));
}

std::string XMLUnescape(std::string s) {
  struct {
    std::string_view from, to;
  } table[] = {{"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  // &amp; comes last in the table so that text is decoded only once: "&amp;lt;" becomes "&lt;" and
  // not "<". Each search resumes after the replacement for the same reason.
  for (const auto& t : table) {
    for (size_t p = s.find(t.from); p != std::string::npos; p = s.find(t.from, p + t.to.size())) {
      s.replace(p, t.from.size(), t.to);
    }
  }
  return s;
}

}  // namespace

void AddHeaderLine(std::string_view line, std::map<std::string, std::string>& headers) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  // A name that arrives twice keeps its last value.
  headers[name] = std::string(value);
}

// Gives an error for any status, 200 included, because a completion can fail inside a 200 answer.
base::Error StatusError(std::string_view what, const Response& r) {
  std::string code = XMLValue(r.body, "Code");
  std::string message = XMLValue(r.body, "Message");
  if (code.empty()) return base::Errorf("{}: HTTP status {}", what, r.status);
  return base::Errorf("{}: HTTP status {}: {}: {}", what, r.status, code, message);
}

std::string UploadID(std::string_view body) { return XMLUnescape(XMLValue(body, "UploadId")); }

std::vector<std::string> UploadKeys(std::string_view body) {
  std::vector<std::string> keys;
  size_t at = 0;
  // XMLValue moves at past each closing tag, so every round sees the next Upload. An empty result
  // ends the loop.
  while (true) {
    std::string upload = XMLValue(body, "Upload", &at);
    if (upload.empty()) break;
    keys.push_back(XMLUnescape(XMLValue(upload, "Key")));
  }
  return keys;
}

bool CompletionFailed(const Response& r) { return r.status != 200 || r.body.find("<Error>") != std::string::npos; }

// Works in one pass, so the ampersands it writes are not escaped again. A quoted ETag such as "ab"
// becomes &quot;ab&quot;.
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace s3
