# Fails when the program BIN needs a shared library other than libc and the
# C++ runtime (libstdc++, libm, libgcc_s and the dynamic loader).
execute_process(COMMAND readelf -d ${BIN} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${BIN} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${out}")
foreach(entry ${needed})
  string(REGEX REPLACE "^Shared library: \\[(.*)\\]$" "\\1" lib "${entry}")
  if(NOT lib MATCHES "^(libc|libm|libstdc\\+\\+|libgcc_s|ld-linux[-a-z0-9_]*)\\.so")
    message(FATAL_ERROR "${BIN} needs ${lib}: only libc and the C++ runtime may be linked")
  endif()
  message(STATUS "needs ${lib}")
endforeach()
