# Writes the bytes of INPUT into a C++ source OUTPUT as
#   namespace ml { extern const unsigned char SYMBOL[]; extern const size_t SYMBOL_SIZE; }
# Run with cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P embed_bytes.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n  " bytes "${bytes}")
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.part"
  "// Generated from ${source_name} at build time. Do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace ml {\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const size_t ${SYMBOL}Size;\n"
  "const unsigned char ${SYMBOL}[${size} + 1] = {\n  ${bytes}0};\n"
  "const size_t ${SYMBOL}Size = ${size};\n"
  "}  // namespace ml\n")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
