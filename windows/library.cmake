# relgrav.dll: included from the top directory, where the library target
# lives, on Windows builds only.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(bits 32)
else()
  set(bits 64)
endif()

# The module definition file alone names the exports (the export macro is
# empty on Windows); the entry point is not among them.
target_sources(relgrav PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dllmain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relgrav${bits}.def)
set_target_properties(relgrav PROPERTIES PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")
target_link_options(relgrav PRIVATE -static -static-libgcc -static-libstdc++)

# The import library ld writes for the aliased names does not resolve the
# symbols a stdcall caller references; dlltool's from the import list does.
find_program(RELGRAV_DLLTOOL NAMES ${CMAKE_CXX_COMPILER_TARGET}-dlltool dlltool REQUIRED)
if(bits EQUAL 32)
  set(dlltool_machine -m i386 --as-flags=--32)
else()
  set(dlltool_machine -m i386:x86-64 --as-flags=--64)
endif()
add_custom_command(TARGET relgrav POST_BUILD
  COMMAND ${RELGRAV_DLLTOOL} ${dlltool_machine} -d ${CMAKE_CURRENT_LIST_DIR}/relgrav${bits}-import.def
          -D relgrav.dll -l $<TARGET_LINKER_FILE:relgrav>
  COMMENT "import library from relgrav${bits}-import.def"
  VERBATIM)

