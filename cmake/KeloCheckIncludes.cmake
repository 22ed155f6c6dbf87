# cmake -DFILES=<a;b;...> -DSTAMP=<file> -P KeloCheckIncludes.cmake
#   Fails when one of the files includes a header by a path that climbs out
#   of a folder ("../"), quoted or in angle brackets: a window's sources
#   reach other code only through the include roots their library is given,
#   so that including another window's folder does not build. A quoted path
#   is searched first beside the source, and a root's folder is a link to
#   the window's own, whose parent holds every window: either way "../"
#   leads out. Writes STAMP when no file climbs.
foreach(f ${FILES})
  file(STRINGS ${f} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
  if(hits)
    list(GET hits 0 first)
    string(STRIP "${first}" first)
    message(FATAL_ERROR "${f}: ${first}: a window's sources include only through their library's include roots, never by a path out of their folder")
  endif()
endforeach()
file(TOUCH ${STAMP})
