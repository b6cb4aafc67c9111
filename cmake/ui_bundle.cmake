# Writes the web interface as it is served: index.html with all its style sheets joined
# into bundle.css and all its scripts into bundle.js, in the order the page lists them,
# and every other file of the tree (fonts, images, licences) copied beside them. One
# request for each kind instead of one per file, while the sources stay small files.
# The two bundles are also written compressed, as bundle.js.gz and bundle.js.br (the same
# for bundle.css), for the server to send to a browser that accepts them: a first load
# then carries well under half of their bytes.
# Run at build time:
#   cmake -DSRC=<ui folder> -DOUT=<served folder> -DGZIP=<gzip> -DBROTLI=<brotli> -P ui_bundle.cmake
#
# The build fails when index.html names a file that does not exist, or when a script or
# style sheet of the tree is not named by index.html: a page loads only what it names.

cmake_minimum_required(VERSION 3.21)

file(READ ${SRC}/index.html html)

# Joins the files named by the matches of `tag_regex` (the path in its first group) into
# OUT/bundle.<kind>, and puts `bundle_tag` where the first of those tags was; the files
# joined are listed in named_<kind>.
function(join_tags kind tag_regex bundle_tag)
  set(bundle bundle.${kind})
  string(REGEX MATCHALL "${tag_regex}" tags "${html}")
  if(NOT tags)
    message(FATAL_ERROR "index.html names no file for ${bundle}")
  endif()
  set(joined "")
  set(named "")
  foreach(tag IN LISTS tags)
    string(REGEX REPLACE "${tag_regex}" "\\1" path "${tag}")
    if(NOT EXISTS ${SRC}/${path})
      message(FATAL_ERROR "index.html names ${path}, which is not in ${SRC}")
    endif()
    file(READ ${SRC}/${path} text)
    # The font addresses of fonts/fonts.css are relative to its own folder.
    if(path STREQUAL "fonts/fonts.css")
      string(REPLACE "url(\"" "url(\"fonts/" text "${text}")
    endif()
    # A semicolon between scripts ends a statement the file left open; in a style sheet
    # the comment alone separates the files.
    if(kind STREQUAL "js")
      string(APPEND joined "/* ${path} */\n${text}\n;\n")
    else()
      string(APPEND joined "/* ${path} */\n${text}\n")
    endif()
    list(APPEND named ${path})
  endforeach()
  file(WRITE ${OUT}/${bundle}.tmp "${joined}")
  file(COPY_FILE ${OUT}/${bundle}.tmp ${OUT}/${bundle} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUT}/${bundle}.tmp)

  list(GET tags 0 first)
  string(FIND "${html}" "${first}" at)
  string(REGEX REPLACE "${tag_regex}\n?" "" rest "${html}")
  string(SUBSTRING "${rest}" 0 ${at} head)
  string(SUBSTRING "${rest}" ${at} -1 tail)
  set(html "${head}${bundle_tag}\n${tail}" PARENT_SCOPE)
  set(named_${kind} ${named} PARENT_SCOPE)
endfunction()

join_tags(css "<link rel=\"stylesheet\" href=\"([^\"]+)\">"
          "<link rel=\"stylesheet\" href=\"bundle.css\">")
join_tags(js "<script src=\"([^\"]+)\"></script>" "<script src=\"bundle.js\"></script>")

# gzip leaves out the name and time (-n), so the same bundle always gives the same bytes.
foreach(bundle bundle.js bundle.css)
  foreach(kind gz br)
    if(kind STREQUAL "gz")
      set(command ${GZIP} -9 -n -c ${OUT}/${bundle})
    else()
      set(command ${BROTLI} -q 11 -c ${OUT}/${bundle})
    endif()
    execute_process(COMMAND ${command} OUTPUT_FILE ${OUT}/${bundle}.${kind}.tmp RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "compressing ${bundle} failed: ${failed}")
    endif()
    file(COPY_FILE ${OUT}/${bundle}.${kind}.tmp ${OUT}/${bundle}.${kind} ONLY_IF_DIFFERENT)
    file(REMOVE ${OUT}/${bundle}.${kind}.tmp)
  endforeach()
endforeach()

file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/*.js ${SRC}/*.css)
foreach(path IN LISTS sources)
  if(NOT path IN_LIST named_css AND NOT path IN_LIST named_js)
    message(FATAL_ERROR "${SRC}/${path} is not loaded by index.html: name it there, or remove it")
  endif()
endforeach()

file(WRITE ${OUT}/index.html.tmp "${html}")
file(COPY_FILE ${OUT}/index.html.tmp ${OUT}/index.html ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}/index.html.tmp)

# Everything else is served as it is.
file(GLOB_RECURSE assets RELATIVE ${SRC} ${SRC}/*)
foreach(path IN LISTS assets)
  if(NOT path MATCHES "\\.(js|css|html)$")
    get_filename_component(dir ${OUT}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE ${SRC}/${path} ${OUT}/${path} ONLY_IF_DIFFERENT)
  endif()
endforeach()
