# Each tool started with standard input, output and error closed, as a
# careless script or a daemon starts it: nothing it opens takes their
# descriptors, so no output lands in a file it did not mean.
#   - mmc-decode with standard output closed fails (exit code 1, "cannot
#     write the output"), also where its change store spills to an unnamed
#     file: the records do not go into that file;
#   - mmc-decode --html with all three closed writes the whole page;
#   - mmc-synth with all three closed, and with standard error alone closed,
#     writes a capture and records that decode to the demo's 37 frames.
#   -DDECODE=path -DSYNTH=path -DWORK=dir
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(run_closed what command)
  execute_process(COMMAND sh -c "${command}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc "${rc}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# A capture whose changes are more than the change store keeps in memory.
execute_process(COMMAND "${SYNTH}" -q --preset traffic --samples 40M -o "${WORK}/big.sr" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mmc-synth could not make the capture (exit ${rc})")
endif()
foreach(capture "${WORK}/big.sr" "${WORK}/big.sr --summary")
  run_closed(decode "'${DECODE}' --no-progress ${capture} >&-")
  if(NOT rc EQUAL 1 OR NOT err MATCHES "^mmc-decode: cannot write the output: ")
    message(FATAL_ERROR "mmc-decode ${capture} with standard output closed: exit ${rc}, not 1 and the write error:\n${err}")
  endif()
endforeach()

run_closed(page "'${DECODE}' --html '${WORK}/page.html' '${WORK}/big.sr' <&- >&- 2>&-")
file(READ "${WORK}/page.html" page)
string(LENGTH "${page}" size)
math(EXPR tail "${size} - 8")
string(SUBSTRING "${page}" ${tail} -1 end)
if(NOT rc EQUAL 0 OR NOT page MATCHES "^<!doctype html>" OR NOT end STREQUAL "</html>\n")
  message(FATAL_ERROR "mmc-decode --html with its streams closed: exit ${rc}, the page not whole")
endif()

foreach(closed "<&- >&- 2>&-" "2>&- </dev/null >/dev/null")
  file(REMOVE "${WORK}/demo.sr" "${WORK}/demo.jsonl")
  run_closed(synth "'${SYNTH}' --preset demo -o '${WORK}/demo.sr' --records '${WORK}/demo.jsonl' ${closed}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mmc-synth with ${closed}: exit ${rc}")
  endif()
  execute_process(COMMAND "${DECODE}" --no-progress --format jsonl "${WORK}/demo.sr" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE records ERROR_VARIABLE err)
  # The frame records (the data phase's blocks are records of their own).
  string(REGEX MATCHALL "\n" lines "${records}")
  string(REGEX MATCHALL "\"kind\":\"data_block\"" blocks "${records}")
  list(LENGTH lines frames)
  list(LENGTH blocks block_count)
  math(EXPR frames "${frames} - ${block_count}")
  file(STRINGS "${WORK}/demo.jsonl" expected REGEX "^{\"type\":\"frame\"")
  list(LENGTH expected written)
  if(NOT rc EQUAL 0 OR NOT frames EQUAL 37 OR NOT written EQUAL 37)
    message(FATAL_ERROR "mmc-synth with ${closed} wrote a capture of ${frames} frames (exit ${rc}) and ${written} "
                        "frame records, not 37:\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
