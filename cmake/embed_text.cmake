# Writes a C++ source holding a text file as one raw string literal, so the
# program carries the text itself. Run in script mode:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<symbol> -P embed_text.cmake
# The source defines `const char NAME[]` and `const std::size_t NAME_size`
# (the length without the terminating zero) in NAMESPACE.
foreach(var INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" text)
set(delimiter "qnembed")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string terminator )${delimiter}\"")
endif()

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; edit that file instead.
#include <cstddef>

namespace ${NAMESPACE} {
extern const char ${NAME}[];
extern const std::size_t ${NAME}_size;
const char ${NAME}[] = R\"${delimiter}(${text})${delimiter}\";
const std::size_t ${NAME}_size = sizeof(${NAME}) - 1;
}  // namespace ${NAMESPACE}
")
# Only touch the output when it changed, so an unchanged text recompiles nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
