# Writes the bytes of IN as a C++ source defining the std::string_view
# NAMESPACE::SYMBOL: cmake -DIN=... -DOUT=... -DNAMESPACE=... -DSYMBOL=... -P embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# 24 bytes to a line.
string(REGEX REPLACE "(................................................................................................)" "\\1\"\n    \"" escaped "${escaped}")
file(WRITE ${OUT}.tmp "// Generated from ${IN} by cmake/embed.cmake.
#include <string_view>
namespace ${NAMESPACE} {
extern const std::string_view ${SYMBOL};
const std::string_view ${SYMBOL}(
    \"${escaped}\",
    ${size});
}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
