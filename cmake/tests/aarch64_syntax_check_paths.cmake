# Runs the aarch64 syntax check on a small tree whose folder names hold
# characters that a regular expression reads as its own: the tree's source
# is checked, the build folder's is not.
#   -DCHECK_SCRIPT=<aarch64_syntax_check.cmake> -DWORK_DIR=<scratch folder>

cmake_minimum_required(VERSION 3.25)

set(root "${WORK_DIR}/c++ [a-z]*.(x)")
set(build "${root}/build+")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${root}/src" "${build}")
set(picked "${root}/src/picks.cpp")
set(generated "${build}/generated.cpp")
set(elsewhere "${WORK_DIR}/c++ [a-z]*.(x)-other/picks.cpp")
foreach(source IN ITEMS "${picked}" "${generated}" "${elsewhere}")
  file(WRITE "${source}" "#if defined(__aarch64__)\nint picked = 1;\n#endif\n")
endforeach()

set(commands "[]")
set(i 0)
foreach(source IN ITEMS "${picked}" "${generated}" "${elsewhere}")
  string(JSON commands SET "${commands}" ${i}
         "{\"directory\": \"\", \"command\": \"c++ -std=c++23 -c x.cpp\", \"file\": \"\"}")
  string(JSON commands SET "${commands}" ${i} directory "\"${build}\"")
  string(JSON commands SET "${commands}" ${i} file "\"${source}\"")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${build}/compile_commands.json" "${commands}")

execute_process(
  COMMAND "${CMAKE_COMMAND}" "-DCOMPILE_COMMANDS=${build}/compile_commands.json"
          "-DSOURCE_DIR=${root}" "-DBINARY_DIR=${build}" -P "${CHECK_SCRIPT}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
message("${out}")
if(out MATCHES "aarch64 syntax check skipped")
  return()
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the check failed on a tree under ${root}")
endif()
string(FIND "${out}" "compiles for aarch64: ${picked}" found_picked)
string(FIND "${out}" "${generated}" found_generated)
string(FIND "${out}" "${elsewhere}" found_elsewhere)
if(found_picked EQUAL -1)
  message(FATAL_ERROR "the tree's own source was not checked")
endif()
if(NOT found_generated EQUAL -1 OR NOT found_elsewhere EQUAL -1)
  message(FATAL_ERROR "a source outside the tree, or in its build folder, was checked")
endif()
