# Builds the voice-bridge mod's two jars from mod/: compiles the compile-only stand-ins
# of the voice-chat API and the loaders (never packed), then the mod for Java 8, and packs
# "main" (loader lowcodefml, no entry class) and "javafml" (two empty entry classes) with
# the manifest, descriptors and pack.mcmeta. Entries are listed in a fixed order and
# dated by a fixed time, so the same sources always give the same bytes.
# Run at build time: cmake -DJAVAC= -DJAR= -DMOD= -DWORK= -DOUT= -P build_jars.cmake
set(date "2024-01-01T00:00:00Z")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/stubs ${WORK}/classes ${WORK}/entry ${OUT})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()

file(GLOB_RECURSE stubs ${MOD}/stubs/*.java)
file(GLOB_RECURSE sources ${MOD}/java/*.java)
file(GLOB_RECURSE entries ${MOD}/entry/*.java)
list(SORT stubs)
list(SORT sources)
list(SORT entries)
run(${JAVAC} --release 8 -encoding UTF-8 -nowarn -d ${WORK}/stubs ${stubs})
run(${JAVAC} --release 8 -encoding UTF-8 -Xlint:all -Werror -cp ${WORK}/stubs -d ${WORK}/classes ${sources})
run(${JAVAC} --release 8 -encoding UTF-8 -cp ${WORK}/stubs -d ${WORK}/entry ${entries})

foreach(variant main javafml)
  set(stage ${WORK}/${variant})
  file(MAKE_DIRECTORY ${stage}/META-INF)
  file(COPY ${WORK}/classes/ DESTINATION ${stage})
  if(variant STREQUAL "main")
    set(LOADER lowcodefml)
    set(jar ${OUT}/tarnhold-duravuravad.jar)
  else()
    set(LOADER javafml)
    set(jar ${OUT}/tarnhold-duravuravad-javafml.jar)
    file(COPY ${WORK}/entry/ DESTINATION ${stage})
  endif()
  configure_file(${MOD}/resources/mods.toml.in ${stage}/META-INF/mods.toml @ONLY NEWLINE_STYLE UNIX)
  configure_file(${MOD}/resources/neoforge.mods.toml.in ${stage}/META-INF/neoforge.mods.toml @ONLY
                 NEWLINE_STYLE UNIX)
  configure_file(${MOD}/resources/pack.mcmeta ${stage}/pack.mcmeta COPYONLY)
  file(GLOB_RECURSE classes RELATIVE ${stage} ${stage}/*.class)
  list(SORT classes)
  set(args)
  foreach(f META-INF/mods.toml META-INF/neoforge.mods.toml pack.mcmeta ${classes})
    list(APPEND args -C ${stage} ${f})
  endforeach()
  file(REMOVE ${jar})
  run(${JAR} --create --date=${date} --file ${jar} --manifest ${MOD}/resources/MANIFEST.MF ${args})
endforeach()
