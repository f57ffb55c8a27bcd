# Writes OUTPUT: a C++ source defining embedded::NAME() over the bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace embedded {\nnamespace {\nconst unsigned char kData[${size} + 1] = {\n${body}0};\n}  // namespace\n\nstd::string_view ${NAME}() {\n  return {reinterpret_cast<const char*>(kData), ${size}};\n}\n\n}  // namespace embedded\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
