# The program that builds a model for each x86 1x1 kernel choice and checks
# that their outputs agree bit for bit (tests/graph_kernel_choices.hpp), for
# a CPU the suite runs on that lacks AVX-512: the helper's convolution and
# graph sources through SIMDe (libsimde-dev), on XNNPACK as the helper links
# it. Without SIMDe it is left out, never failing the build, and the case in
# kavrano_vision_tests skips saying what is missing.
# Included from the helper's CMakeLists.txt after pointwise_kernel_checks.cmake,
# whose kavrano_simde_check it uses; defines, for kavrano_vision_tests,
# KAV_SIMDE_GRAPH_CHECK or KAV_SIMDE_GRAPH_CHECK_MISSING.

kavrano_simde_check(graph_kernel_check_simde KAV_SIMDE_GRAPH_CHECK
  "x86 kernels, not built here"
  SOURCES src/linux/pointwise_conv.cpp src/linux/depthwise_conv.cpp src/linux/xnnpack_graph.cpp
    src/linux/tflite_graph.cpp tests/graph_kernel_check.cpp
  LIBS ${KAVRANO_XNNPACK_LIB} ${KAVRANO_PTHREADPOOL_LIB})
