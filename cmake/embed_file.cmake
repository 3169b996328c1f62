# Turns INPUT into a C++ source that defines cindra::web::dashboardPage with
# the file's bytes, unchanged.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; do not edit.
#include <cstddef>
#include <string_view>
namespace cindra::web {
namespace {
constexpr char bytes[${byteCount} + 1] = {
${bytes}
'\\0'};
}
extern const std::string_view dashboardPage;
const std::string_view dashboardPage{bytes, ${byteCount}};
}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
