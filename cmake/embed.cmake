# Turns page.html into a C++ source holding its exact bytes, so the agent serves
# the page from memory, byte for byte, with no file access at run time.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
"// Generated from page.html at build time; do not edit.
#include <cstddef>
#include <string_view>
namespace brastow::app {
namespace { const unsigned char kPage[] = {${bytes}0x00}; }
extern const std::string_view guiHTML(reinterpret_cast<const char*>(kPage), ${size});
}
")
