# The program that builds a model for each x86 1x1 kernel choice and checks
# that their outputs agree bit for bit (tests/graph_kernel_choices.hpp), for
# a CPU the suite runs on that lacks AVX-512: the helper's convolution and
# graph sources through SIMDe (libsimde-dev), on XNNPACK as the helper links
# it. Without SIMDe it is left out, never failing the build, and the case in
# kavrano_vision_tests skips saying what is missing.
# Included from the helper's CMakeLists.txt after pointwise_kernel_checks.cmake,
# whose SIMDe headers it uses; defines, for kavrano_vision_tests,
# KAV_SIMDE_GRAPH_CHECK or KAV_SIMDE_GRAPH_CHECK_MISSING.

if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  target_compile_definitions(kavrano_vision_tests PRIVATE
    "KAV_SIMDE_GRAPH_CHECK_MISSING=\"x86 kernels, not built here\"")
elseif(NOT KAVRANO_SIMDE_INCLUDE_DIR)
  target_compile_definitions(kavrano_vision_tests PRIVATE
    "KAV_SIMDE_GRAPH_CHECK_MISSING=\"no SIMDe headers when the build was configured (libsimde-dev)\"")
else()
  add_executable(graph_kernel_check_simde
    src/linux/pointwise_conv.cpp src/linux/depthwise_conv.cpp src/linux/xnnpack_graph.cpp
    src/linux/tflite_graph.cpp tests/graph_kernel_check.cpp)
  target_compile_definitions(graph_kernel_check_simde PRIVATE KAVRANO_X86_SIMDE=1)
  # GCC notes that 64-byte vectors are passed differently with AVX-512.
  target_compile_options(graph_kernel_check_simde PRIVATE -Wno-psabi)
  target_include_directories(graph_kernel_check_simde PRIVATE src tests)
  target_include_directories(graph_kernel_check_simde SYSTEM PRIVATE
    ${KAVRANO_SIMDE_INCLUDE_DIR} ${KAVRANO_XNNPACK_INCLUDE_DIR})
  target_link_libraries(graph_kernel_check_simde PRIVATE sorvik::common
    ${KAVRANO_XNNPACK_LIB} ${KAVRANO_PTHREADPOOL_LIB})
  sorvik_target_defaults(graph_kernel_check_simde)
  target_compile_definitions(kavrano_vision_tests PRIVATE
    KAV_SIMDE_GRAPH_CHECK="$<TARGET_FILE:graph_kernel_check_simde>")
  add_dependencies(kavrano_vision_tests graph_kernel_check_simde)
endif()
