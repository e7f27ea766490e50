#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace router {

// The page renderer: the HTML templates compiled into the program, by base
// name. The pages are fixed documents, so rendering writes them unchanged.
class Template {
 public:
  // Every embedded "templates/*.html".
  static Template Embedded();

  // Writes the named page into out; an unknown name is an error.
  base::Error Render(std::string& out, std::string_view name) const;

 private:
  std::map<std::string, std::string_view, std::less<>> templates;
};

}  // namespace router
