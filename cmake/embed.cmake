# Joins the parts of the page (INPUTS, "|" between them, in order) and turns
# the page into a C++ source holding its exact bytes, so the agent serves it
# from memory, byte for byte, with no file access at run time. The
# page names its version by the token @BRASTOW_VERSION@, filled in here, so
# that the version has one source; a page without the token fails the build
# rather than showing a version that nobody keeps up to date.
string(REPLACE "|" ";" inputs "${INPUTS}")
set(page "")
foreach(input IN LISTS inputs)
  file(READ ${input} part)
  string(APPEND page "${part}")
endforeach()
string(FIND "${page}" "@BRASTOW_VERSION@" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the page does not hold the token @BRASTOW_VERSION@ where it shows the version")
endif()
string(REPLACE "@BRASTOW_VERSION@" "${VERSION}" page "${page}")
file(WRITE ${OUTPUT_PAGE} "${page}")
file(READ ${OUTPUT_PAGE} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
"// Generated from the parts of the page at build time; do not edit.
#include <cstddef>
#include <string_view>
namespace brastow::app {
namespace { const unsigned char kPage[] = {${bytes}0x00}; }
extern const std::string_view guiHTML(reinterpret_cast<const char*>(kPage), ${size});
}
")
