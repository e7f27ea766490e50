// envelope_tool encode|decode sdp|candidate [zip|nozip]
//
// encode: reads the record as plain JSON on stdin, writes its envelope.
// decode: reads an envelope on stdin, writes the record as plain JSON.
// Descriptions use gzip and candidates do not, unless the last word says
// otherwise. Errors go to stderr with exit status 1.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "internal/pkg/tools/envelope.h"

namespace {

int Fail(std::string_view msg) {
  std::cerr << msg << "\n";
  return 1;
}

template <typename T>
int Run(bool encode, bool zip, const std::string& input) {
  T record{};
  if (encode) {
    base::Result<tools::Json> j = tools::ParseJson(input);
    if (!j) return Fail(j.error().message());
    if (base::Error err = tools::FromJson(*j, &record)) return Fail(err.message());
    base::Result<std::string> text = tools::Encode(record, zip);
    if (!text) return Fail(text.error().message());
    std::cout << *text;
    return 0;
  }
  if (base::Error err = tools::Decode(input, zip, &record)) return Fail(err.message());
  base::Result<tools::Json> j = [&]() -> base::Result<tools::Json> { return tools::ToJson(record); }();
  if (!j) return Fail(j.error().message());
  std::cout << tools::DumpJson(*j);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return Fail("usage: envelope_tool encode|decode sdp|candidate [zip|nozip]");
  std::string_view op = argv[1], kind = argv[2];
  if (op != "encode" && op != "decode") return Fail("unknown operation");
  if (kind != "sdp" && kind != "candidate") return Fail("unknown kind");
  bool zip = kind == "sdp";
  if (argc == 4) zip = std::string_view(argv[3]) == "zip";
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (kind == "sdp") return Run<tools::SessionDescription>(op == "encode", zip, input);
  return Run<tools::ICECandidateInit>(op == "encode", zip, input);
}
