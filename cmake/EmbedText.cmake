# SPDX-License-Identifier: BSD-2-Clause-Patent
# Writes a C++ source whose function returns the bytes of a file, so a tool carries the file
# with it and needs no source tree when installed.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P EmbedText.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
math(EXPR size "${digits} / 2")
file(WRITE ${OUTPUT}.new
"// Generated from ${INPUT} by cmake/EmbedText.cmake: do not edit.
#include <string>
namespace ${NAMESPACE} {
std::string ${FUNCTION}() {
  static const unsigned char Bytes[${size} + 1] = {${bytes} 0};
  return std::string(reinterpret_cast<const char*>(Bytes), ${size});
}
}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
