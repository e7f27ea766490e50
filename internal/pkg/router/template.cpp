/*
 * Copies the embedded page table into a map and appends pages from it by name.
 */
#include "internal/pkg/router/template.h"

#include <utility>
#include <vector>

namespace router {

namespace embedded {
const std::vector<std::pair<std::string_view, std::string_view>>& Files();
}  // namespace embedded

Template Template::Embedded() {
  Template t;
  // The map holds views, not page bytes; emplace keeps the first of duplicate names.
  for (const auto& [name, content] : embedded::Files()) t.templates.emplace(std::string(name), content);
  return t;
}

base::Error Template::Render(std::string& out, std::string_view name) const {
  auto it = templates.find(name);
  if (it == templates.end()) return base::Errorf("html/template: {:?} is undefined", name);
  // Appends, so earlier content of out stays.
  out.append(it->second);
  return {};
}

}  // namespace router
