# The library's machine code holds no fused multiply-add: every product is
# rounded before it is added, as the bit-for-bit results require.
find_program(OBJDUMP objdump REQUIRED)
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
string(REGEX MATCH "[^\n]*\tv?fn?m(add|sub)[0-9a-z]*[ \t][^\n]*" found "${out}")
if(found)
  message(FATAL_ERROR "fused multiply-add in ${LIBRARY}: ${found}")
endif()
string(REGEX MATCH "zmm" wide "${out}")
message(STATUS "no fused multiply-add in ${LIBRARY} (512-bit code: ${wide})")
