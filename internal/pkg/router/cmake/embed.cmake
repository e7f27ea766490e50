# Writes OUT, a C++ source holding every file of FILES (base names as keys) as
# byte arrays, so the program carries its page templates inside itself.
set(body "")
set(table "")
set(i 0)
foreach(path IN LISTS FILES)
  get_filename_component(name ${path} NAME)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char f${i}[] = {${bytes} 0};\n")
  string(APPEND table "      {\"${name}\", std::string_view(f${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from the templates directory; do not edit.
#include <string_view>
#include <utility>
#include <vector>

namespace router::embedded {
namespace {
${body}}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& Files() {
  static const std::vector<std::pair<std::string_view, std::string_view>> files = {
${table}  };
  return files;
}

}  // namespace router::embedded
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
