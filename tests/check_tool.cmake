# The qel tool end to end: the demo runs, bad usage fails with a message.
execute_process(COMMAND ${QEL} demo ${EXAMPLES} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "qel demo failed (${rc}):\n${out}\n${err}")
endif()
foreach(expected "object ends at byte 66 of" "4 of 7 mount points relate to /home/user/work"
                 "are whole records (3 records)" "331 bytes; 2 launched, 2 exited, 1 failed"
                 "greet_new.py with 5 additions and 2 deletions" "[[22199,"
                 "5 lines, 2 spans covering 3553 of 3833 bytes" "compacted 4694 bytes to 734 bytes"
                 "result 4: topic match")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "qel demo printed no '${expected}':\n${out}")
  endif()
endforeach()
foreach(bad "no-such-command" "object-end" "object-end;/no/such/file" "compact-deltas" "journal-spans;/no/such/file")
  execute_process(COMMAND ${QEL} ${bad} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0 OR err STREQUAL "")
    message(FATAL_ERROR "qel ${bad} should fail with a message (exit ${rc})")
  endif()
endforeach()
