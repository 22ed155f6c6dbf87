# Compiler cache, when the machine has one: paths are taken relative to the
# source folder, so separate checkouts of the tree share their cached objects.
find_program(KELO_CCACHE ccache)
if(KELO_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${KELO_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

# A faster linker, when the machine has it (scripts/setup.sh installs lld):
# each test program links the HMI's libraries and Qt's, and GNU ld takes
# about twice as long for them.
if(KELO_LINKER)
  find_program(KELO_LINKER_PROGRAM ld.${KELO_LINKER})
  if(KELO_LINKER_PROGRAM)
    add_link_options(-fuse-ld=${KELO_LINKER})
  else()
    message(WARNING "ld.${KELO_LINKER} not found: linking with the compiler's default linker")
  endif()
endif()

# Warnings, sanitizers and the fuzzing instrumentation, applied to every target.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
                    -Wcast-align -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(KELO_WERROR)
  add_compile_options(-Werror)
endif()

# Line tables only: backtraces and sanitizer reports keep their functions, files
# and lines, while objects and test programs take a fraction of the disk (every
# test program links the libraries it tests, so full debug information is
# repeated in each of them).
if(KELO_LINE_TABLES_ONLY)
  add_compile_options(-g1)
endif()

if(KELO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KELO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # GCC warns that TSan does not model std::atomic_thread_fence, which Boost.Asio
  # uses internally; the warning is about library headers, not our code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
endif()

if(KELO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KELO_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# kelo_glob_library(<name> [FOLDER <dir>] [RECURSE] [INCLUDE_AS <path>] [EXCLUDE <files...>])
#   A static library of every *.cpp in the folder (the current one unless
#   FOLDER names another; with RECURSE its subfolders' too; main.cpp
#   excluded), re-globbed at build time so new files join without editing
#   this list.
#   Without INCLUDE_AS, the folder's parent is on the include path, so headers
#   are included as "<folder>/<file>.h" from anywhere.
#   With INCLUDE_AS, headers are included as "<path>/<file>.h", and the
#   folder's own files are all that the library puts on the include path of
#   those that link it: a root of the build tree holding only a link named
#   <path> to the folder. The folder's neighbours stay out of reach, so an
#   include of a library that is not linked fails to build.
function(kelo_glob_library name)
  cmake_parse_arguments(G "RECURSE" "FOLDER;INCLUDE_AS" "EXCLUDE" ${ARGN})
  set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  if(G_FOLDER)
    get_filename_component(folder ${G_FOLDER} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(G_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${folder}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${folder}/*.cpp)
  endif()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(ex ${G_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  if(G_INCLUDE_AS)
    set(root ${CMAKE_BINARY_DIR}/include_roots/${name})
    get_filename_component(link_folder ${root}/${G_INCLUDE_AS} DIRECTORY)
    file(MAKE_DIRECTORY ${link_folder})
    file(CREATE_LINK ${folder} ${root}/${G_INCLUDE_AS} SYMBOLIC)
    target_include_directories(${name} ${scope} ${root})
  else()
    get_filename_component(parent ${folder} DIRECTORY)
    target_include_directories(${name} ${scope} ${parent})
  endif()
  set(KELO_LIB_SCOPE ${scope} PARENT_SCOPE)
endfunction()

# kelo_without_widgets(<target>)
#   The target's own sources build without Qt Widgets, however a widget's
#   header is spelled. <QLineEdit> finds no folder of the module on the
#   include path; <QtWidgets/QLineEdit> does, through the root of Qt's
#   headers that every module shares, but each widget header includes the
#   module's <QtWidgets/qtwidgetsglobal.h>, and a folder searched before
#   that root (the target's alone) holds one that stops the build with an
#   error naming the rule.
function(kelo_without_widgets target)
  set(folder ${CMAKE_BINARY_DIR}/include_roots/without_widgets)
  file(CONFIGURE OUTPUT ${folder}/QtWidgets/qtwidgetsglobal.h
       CONTENT "// Written by kelo_without_widgets (cmake/KeloOptions.cmake).\n#pragma once\n#error \"this library builds without Qt Widgets: one of its sources includes a widget's header\"\n")
  target_include_directories(${target} BEFORE PRIVATE ${folder})
endfunction()
