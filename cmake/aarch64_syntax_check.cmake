# Checks that every source which picks CPU-specific code (intrinsics, CPU
# feature tests, target attributes, architecture macros) still compiles for
# 64-bit ARM, with the flags the build gives it:
#   -DCOMPILE_COMMANDS=<the build's compile_commands.json> -DSOURCE_DIR=<source root>
#   -DBINARY_DIR=<build folder>
# Needs clang 19 and Debian's arm64 cross headers (libc6-dev-arm64-cross,
# libstdc++-12-dev-arm64-cross); without them it says why and is skipped.

cmake_minimum_required(VERSION 3.25)

function(skip why)
  message("aarch64 syntax check skipped: ${why}")
endfunction()

find_program(clangxx NAMES clang++-19)
set(cross_root /usr/aarch64-linux-gnu/include)
file(GLOB cross_cxx_headers "${cross_root}/c++/*/vector")
if(NOT clangxx)
  skip("no clang++-19")
  return()
elseif(NOT EXISTS "${cross_root}/stdio.h" OR NOT cross_cxx_headers)
  skip("no arm64 C and C++ headers in ${cross_root} (libc6-dev-arm64-cross, libstdc++-12-dev-arm64-cross)")
  return()
elseif(NOT EXISTS "${COMPILE_COMMANDS}")
  skip("the build wrote no ${COMPILE_COMMANDS}")
  return()
endif()

# What marks a source as picking code for one kind of CPU.
set(cpu_specific
    "intrin\\.h|cpuid\\.h|arm_neon\\.h|__builtin_cpu_|__attribute__\\(\\(target|gnu::target|__x86_64__|__i386__|__aarch64__|__ARM_NEON|__SSE|__AVX")

file(READ "${COMPILE_COMMANDS}" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(checked "")
set(failed "")
foreach(i RANGE ${last})
  string(JSON source GET "${commands}" ${i} file)
  # The tree's own sources: what the build generates may not be there yet.
  # Folders are compared as paths: a checkout's name may hold characters a
  # regular expression reads as its own ("c++").
  cmake_path(IS_PREFIX SOURCE_DIR "${source}" NORMALIZE in_tree)
  cmake_path(IS_PREFIX BINARY_DIR "${source}" NORMALIZE in_build)
  if(source IN_LIST checked OR NOT in_tree OR in_build)
    continue()
  endif()
  file(READ "${source}" text)
  if(NOT text MATCHES "${cpu_specific}")
    continue()
  endif()
  list(APPEND checked "${source}")

  # The build's definitions, include folders, standard and warnings; its
  # optimisation and GCC-only options say nothing here.
  string(JSON command GET "${commands}" ${i} command)
  separate_arguments(words UNIX_COMMAND "${command}")
  set(flags "")
  set(take_next FALSE)
  foreach(word IN LISTS words)
    if(take_next)
      list(APPEND flags "${word}")
      set(take_next FALSE)
    elseif(word STREQUAL "-isystem")
      list(APPEND flags "${word}")
      set(take_next TRUE)
    elseif(word MATCHES "^-(D|U|I|std=|W)")
      list(APPEND flags "${word}")
    endif()
  endforeach()
  # libstdc++ 12 calls its own deprecated std::get_temporary_buffer, which
  # clang 19 reports against any C++23 source that sorts stably, on x86 too.
  execute_process(
    COMMAND "${clangxx}" --target=aarch64-linux-gnu -fsyntax-only ${flags}
            -Wno-error=deprecated-declarations "${source}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  if(status EQUAL 0)
    message(STATUS "compiles for aarch64: ${source}")
  else()
    message("${out}")
    list(APPEND failed "${source}")
  endif()
endforeach()

if(NOT checked)
  message(FATAL_ERROR "no source in ${COMPILE_COMMANDS} picks CPU-specific code: the scan is broken")
endif()
if(failed)
  list(JOIN failed "\n  " failed_text)
  message(FATAL_ERROR "does not compile for aarch64:\n  ${failed_text}")
endif()
