# Fails unless the dynamic symbol table of LIB defines exactly the ten exports.
set(expected
  qel_group_compact_deltas_v1 qel_head_completion_index_v1 qel_head_dm_boundary_v1 qel_head_dm_metadata_v1
  qel_head_git_index_prefix_v1 qel_head_object_end_v1 qel_head_pr_ci_inplace_v1 qel_head_pr_complete_patch_v1
  qel_head_topic_journal_spans_v1 qel_worker_mount_candidates_v1)
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(found "")
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  if(name STREQUAL "" OR name MATCHES "^QEL_[0-9.]+$")
    continue()  # the version node itself
  endif()
  list(APPEND found ${name})
endforeach()
list(SORT found)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
message(STATUS "exactly the ten exports")
