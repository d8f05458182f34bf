# Writes a C++ source file that returns the contents of a text file from a function, so a
# program carries the file without reading it at run time.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DFUNCTION=<qualified name> -DHEADER=<include>
#         -P EmbedText.cmake
file(READ "${INPUT}" text)
string(FIND "${text}" ")embedded\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter )embedded\"")
endif()
string(REGEX REPLACE "::[^:]*$" "" namespace "${FUNCTION}")
string(REGEX REPLACE "^.*::" "" function "${FUNCTION}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${namespace} {\n\n"
  "const std::string& ${function}() {\n"
  "  static const std::string text = R\"embedded(${text})embedded\";\n"
  "  return text;\n"
  "}\n\n"
  "} // namespace ${namespace}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
