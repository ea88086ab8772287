# Writes build_info.h with the current git commit; rewrites the file only when
# the text changes, so an unchanged commit rebuilds nothing.
execute_process(COMMAND git rev-parse --short=10 HEAD
  WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "")
endif()
set(text "// Generated at build time.\n#pragma once\nnamespace pellix::version {\ninline constexpr const char* kBuildCommit = \"${commit}\";\n}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
