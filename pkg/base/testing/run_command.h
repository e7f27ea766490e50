#pragma once

// Runs a shell command of a test (an outside tool such as tshark reading what
// we wrote) and returns what it printed on standard output. Header only, so a
// test can use it without the counting allocator of this folder's library.

#include <cstdio>
#include <string>

namespace base::testing {

inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace base::testing
