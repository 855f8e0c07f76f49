# The programs that run the 1x1 convolution's kernels for CPUs the one
# running the suite may lack, each built from the helper's own convolution
# source and tests/pointwise_kernel_check.cpp: the x86 kernels through SIMDe
# (libsimde-dev), and the arm64 one for qemu-aarch64-static, with clang 19,
# Debian's arm64 cross headers and libraries and lld. A program whose tools
# are missing is left out, never failing the build, and its cases in
# kavrano_vision_tests skip saying what is missing.
# Included from the helper's CMakeLists.txt; defines, for kavrano_vision_tests,
# KAV_SIMDE_KERNEL_CHECK or KAV_SIMDE_KERNEL_CHECK_MISSING, and
# KAV_ARM64_KERNEL_CHECK with KAV_QEMU_AARCH64, or KAV_ARM64_KERNEL_CHECK_MISSING.

set(kav_kernel_sources src/linux/pointwise_conv.cpp tests/pointwise_kernel_check.cpp)

if(KAVRANO_SIMDE_INCLUDE_DIR AND NOT EXISTS "${KAVRANO_SIMDE_INCLUDE_DIR}/simde/x86/avx512.h")
  unset(KAVRANO_SIMDE_INCLUDE_DIR CACHE)
endif()
find_path(KAVRANO_SIMDE_INCLUDE_DIR simde/x86/avx512.h)
# A program of the helper's sources built through SIMDe, for
# kavrano_vision_tests to run: `define` names its path there, or
# `define`_MISSING says why it is left out (`not_here` off x86).
function(kavrano_simde_check target define not_here)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    target_compile_definitions(kavrano_vision_tests PRIVATE "${define}_MISSING=\"${not_here}\"")
  elseif(NOT KAVRANO_SIMDE_INCLUDE_DIR)
    target_compile_definitions(kavrano_vision_tests PRIVATE
      "${define}_MISSING=\"no SIMDe headers when the build was configured (libsimde-dev)\"")
  else()
    add_executable(${target} ${arg_SOURCES})
    target_compile_definitions(${target} PRIVATE KAVRANO_X86_SIMDE=1)
    # GCC notes that 64-byte vectors are passed differently with AVX-512.
    target_compile_options(${target} PRIVATE -Wno-psabi)
    target_include_directories(${target} PRIVATE src tests)
    target_include_directories(${target} SYSTEM PRIVATE
      ${KAVRANO_SIMDE_INCLUDE_DIR} ${KAVRANO_XNNPACK_INCLUDE_DIR})
    target_link_libraries(${target} PRIVATE sorvik::common ${arg_LIBS})
    sorvik_target_defaults(${target})
    target_compile_definitions(kavrano_vision_tests PRIVATE
      ${define}="$<TARGET_FILE:${target}>")
    add_dependencies(kavrano_vision_tests ${target})
  endif()
endfunction()

kavrano_simde_check(pointwise_kernel_check_simde KAV_SIMDE_KERNEL_CHECK
  "an x86 kernel, not built here"
  SOURCES ${kav_kernel_sources} LIBS ${KAVRANO_PTHREADPOOL_LIB})

# The arm64 program, linked statically so that qemu runs it with no arm64
# system beside it. The tools are tried once on a small program; what fails
# is what the cases skip with. Contraction stays off, as GCC builds the
# plain kernel on x86: clang would otherwise fuse its multiply-adds.
set(kav_arm64_root /usr/aarch64-linux-gnu)
# A tool found once and gone since is looked for again, with the verdict on
# the tools it gave.
foreach(tool KAVRANO_CLANGXX_19 KAVRANO_LLD KAVRANO_QEMU_AARCH64)
  if(${tool} AND NOT EXISTS "${${tool}}")
    unset(${tool} CACHE)
    unset(KAVRANO_ARM64_TOOLS_WORK CACHE)
  endif()
endforeach()
find_program(KAVRANO_CLANGXX_19 clang++-19)
find_program(KAVRANO_LLD ld.lld)
find_program(KAVRANO_QEMU_AARCH64 qemu-aarch64-static)
find_path(KAVRANO_PTHREADPOOL_INCLUDE_DIR pthreadpool.h)
file(GLOB kav_arm64_cxx "${kav_arm64_root}/include/c++/*/vector")
file(GLOB kav_arm64_gcc "/usr/lib/gcc-cross/aarch64-linux-gnu/*/libstdc++.a")
list(SORT kav_arm64_cxx COMPARE NATURAL)
list(SORT kav_arm64_gcc COMPARE NATURAL)
set(kav_arm64_missing "")
if(NOT KAVRANO_CLANGXX_19)
  set(kav_arm64_missing "no clang++-19 when the build was configured (clang-19)")
elseif(NOT KAVRANO_LLD)
  set(kav_arm64_missing "no ld.lld when the build was configured (lld)")
elseif(NOT EXISTS "${kav_arm64_root}/lib/libc.a" OR NOT kav_arm64_cxx OR NOT kav_arm64_gcc)
  set(kav_arm64_missing "no arm64 C and C++ headers and libraries when the build was configured (libc6-dev-arm64-cross, libstdc++-12-dev-arm64-cross)")
endif()
if(NOT kav_arm64_missing)
  list(GET kav_arm64_cxx -1 cxx)
  cmake_path(GET cxx PARENT_PATH cxx)
  list(GET kav_arm64_gcc -1 gcc)
  cmake_path(GET gcc PARENT_PATH gcc)
  set(kav_arm64_compile "${KAVRANO_CLANGXX_19}" --target=aarch64-linux-gnu -std=c++23 -O2
      -DNDEBUG -ffp-contract=off -Wall -Wextra -Wpedantic -Werror
      -isystem "${cxx}" -isystem "${cxx}/aarch64-linux-gnu" -isystem "${kav_arm64_root}/include")
  set(kav_arm64_link "${KAVRANO_CLANGXX_19}" --target=aarch64-linux-gnu -static -fuse-ld=lld
      "-L${kav_arm64_root}/lib" "-L${gcc}" "-B${gcc}")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/arm64-kernel-check")
  if(NOT KAVRANO_ARM64_TOOLS_WORK)
    file(WRITE "${dir}/probe.cpp" "#include <cstdio>\n#include <vector>\n"
         "int main() { std::vector<int> v{1}; std::printf(\"%d\", v[0]); }\n")
    execute_process(
      COMMAND ${kav_arm64_compile} -c "${dir}/probe.cpp" -o "${dir}/probe.o"
      RESULT_VARIABLE compiled OUTPUT_QUIET ERROR_VARIABLE why)
    if(compiled EQUAL 0)
      execute_process(COMMAND ${kav_arm64_link} "${dir}/probe.o" -o "${dir}/probe"
        RESULT_VARIABLE linked OUTPUT_QUIET ERROR_VARIABLE why)
    endif()
    if(compiled EQUAL 0 AND linked EQUAL 0)
      set(KAVRANO_ARM64_TOOLS_WORK TRUE CACHE INTERNAL "clang 19 builds static arm64 programs")
    else()
      string(REGEX REPLACE "\n.*" "" why "${why}")
      set(kav_arm64_missing "clang 19 did not build a static arm64 program when the build was configured: ${why}")
    endif()
  endif()
endif()

if(kav_arm64_missing)
  target_compile_definitions(kavrano_vision_tests PRIVATE
    "KAV_ARM64_KERNEL_CHECK_MISSING=\"${kav_arm64_missing}\"")
else()
  # pthreadpool's header alone: the program runs the calls on threads of its own.
  configure_file("${KAVRANO_PTHREADPOOL_INCLUDE_DIR}/pthreadpool.h" "${dir}/include/pthreadpool.h"
    COPYONLY)
  set(objects "")
  foreach(source IN LISTS kav_kernel_sources)
    cmake_path(GET source STEM name)
    set(object "${dir}/${name}.o")
    add_custom_command(
      OUTPUT "${object}"
      COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${kav_arm64_compile} -DKAVRANO_THREAD_PTHREADPOOL=1
              -isystem "${dir}/include" -I "${CMAKE_CURRENT_SOURCE_DIR}/src"
              -I "${CMAKE_CURRENT_SOURCE_DIR}/tests" -I "${CMAKE_SOURCE_DIR}/common/include"
              -MD -MF "${object}.d" -c "${CMAKE_CURRENT_SOURCE_DIR}/${source}" -o "${object}"
      DEPENDS "${source}"
      DEPFILE "${object}.d"
      COMMENT "Building ${source} for arm64"
      VERBATIM)
    list(APPEND objects "${object}")
  endforeach()
  add_custom_command(
    OUTPUT "${dir}/pointwise_kernel_check"
    COMMAND ${kav_arm64_link} ${objects} -o "${dir}/pointwise_kernel_check"
    DEPENDS ${objects}
    COMMENT "Linking the arm64 pointwise_kernel_check"
    VERBATIM)
  # Looked for again when the cases run: qemu may come after the build.
  set(qemu /usr/bin/qemu-aarch64-static)
  if(KAVRANO_QEMU_AARCH64)
    set(qemu "${KAVRANO_QEMU_AARCH64}")
  endif()
  add_custom_target(pointwise_kernel_check_arm64 DEPENDS "${dir}/pointwise_kernel_check")
  add_dependencies(kavrano_vision_tests pointwise_kernel_check_arm64)
  target_compile_definitions(kavrano_vision_tests PRIVATE
    KAV_ARM64_KERNEL_CHECK="${dir}/pointwise_kernel_check"
    KAV_QEMU_AARCH64="${qemu}")
endif()
