# Writes the registry's numbered schema files into a C++ source, in order, so
# the server migrates a database wherever it is installed:
# cmake -DDIR=schema -DOUT=x.cc -P this. Files are NNN_name.sql, NNN from 1 up
# without gaps: the number is the schema version the file leads to.
file(GLOB files RELATIVE ${DIR} ${DIR}/*.sql)
list(SORT files)
set(body "")
set(n 0)
foreach(f ${files})
  math(EXPR n "${n} + 1")
  string(REGEX MATCH "^([0-9]+)_" m ${f})
  math(EXPR v "${CMAKE_MATCH_1}")
  if(NOT v EQUAL n)
    message(FATAL_ERROR "${DIR}/${f}: schema files must be numbered 1, 2, ... without gaps")
  endif()
  file(READ ${DIR}/${f} sql)
  string(FIND "${sql}" ")tavsql\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${DIR}/${f} holds the string's end marker")
  endif()
  string(APPEND body "    R\"tavsql(${sql})tavsql\",\n")
endforeach()
file(WRITE ${OUT} "// Generated from tools/server/schema/*.sql by embed_schema.cmake.\n#include <cstddef>\nnamespace tav {\nextern const char *const REGISTRY_SCHEMA[];\nextern const size_t REGISTRY_SCHEMA_VERSIONS;\nconst char *const REGISTRY_SCHEMA[] = {\n${body}    nullptr};\nconst size_t REGISTRY_SCHEMA_VERSIONS = ${n};\n}  // namespace tav\n")
