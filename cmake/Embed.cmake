# th_embed_files(TARGET NAME FUNCTION qualified::Name DIR folder [FILES file...])
# Makes the static library NAME whose one function `FUNCTION()` returns every file under
# DIR as a sorted span of util::EmbeddedFile (paths relative to DIR, "/"-separated). The
# bytes go into the object file through the assembler's .incbin, so large files cost no
# compile time; cmake/embed_gen.cmake writes the source at build time. FILES names the
# files under DIR instead, for a folder that the build itself writes.
function(th_embed_files)
  cmake_parse_arguments(ARG "" "TARGET;FUNCTION;DIR" "FILES" ${ARGN})
  if(ARG_FILES)
    set(files ${ARG_FILES})
  else()
    file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${ARG_DIR}/*)
  endif()
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.files)
  string(REPLACE ";" "\n" lines "${files}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${lines}\n")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${ARG_DIR} -DLIST=${list_file} -DOUT=${out}
            -DFUNCTION=${ARG_FUNCTION} -DSYMBOL=${ARG_TARGET}
            -P ${TH_ROOT}/cmake/embed_gen.cmake
    DEPENDS ${files} ${list_file} ${TH_ROOT}/cmake/embed_gen.cmake
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC ${out})
  target_include_directories(${ARG_TARGET} PUBLIC ${TH_ROOT}/src)
endfunction()
