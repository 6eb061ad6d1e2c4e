# Installs the build into a temporary prefix, moves the installed tree, and
# runs what was installed from where it now is:
#   - the installed mmc-decode decodes the demo capture to its golden text;
#   - the installed tree holds the READMEs, and each tool's --help points to its own;
#   - the installed mmc-synth runs;
#   - without the installed plug-in, mmc-decode fails naming the path where
#     it looked for it (so it used that one, not the build's).
#   -DBUILD=dir -DWORK=dir -DBINDIR=bin -DPLUGIN_DIR=lib/... -DPLUGIN=file name
#   -DDEMO=capture -DGOLDEN=text
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${WORK}/installed"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()
file(RENAME "${WORK}/installed" "${WORK}/moved")
set(prefix "${WORK}/moved")

set(doc share/doc/mmc-sd-decoder)
foreach(f ${BINDIR}/mmc-decode ${BINDIR}/mmc-synth ${PLUGIN_DIR}/${PLUGIN} ${doc}/LICENSE ${doc}/README.md
          ${doc}/mmc-decode.md ${doc}/mmc-synth.md)
  if(NOT EXISTS "${prefix}/${f}")
    file(GLOB_RECURSE listing RELATIVE "${prefix}" "${prefix}/*")
    message(FATAL_ERROR "not installed: ${f} (the prefix holds: ${listing})")
  endif()
endforeach()

execute_process(COMMAND "${prefix}/${BINDIR}/mmc-decode" --no-progress "${DEMO}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ "${GOLDEN}" golden)
if(NOT rc EQUAL 0 OR NOT out STREQUAL golden)
  message(FATAL_ERROR "the installed mmc-decode (exit ${rc}) does not print ${GOLDEN}:\n${err}${out}")
endif()

# Each tool's --help points to its README where the tree now is.
foreach(tool mmc-decode mmc-synth)
  execute_process(COMMAND "${prefix}/${BINDIR}/${tool}" --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  string(FIND "${out}" "${prefix}/${doc}/${tool}.md" at)
  if(NOT rc EQUAL 0 OR at LESS 0)
    message(FATAL_ERROR "the installed ${tool} --help does not point to ${prefix}/${doc}/${tool}.md:\n${out}")
  endif()
endforeach()

execute_process(COMMAND "${prefix}/${BINDIR}/mmc-synth" --preset sd-init -q -o "${WORK}/sd-init.vcd"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS "${WORK}/sd-init.vcd")
  message(FATAL_ERROR "the installed mmc-synth failed (exit ${rc}): ${err}")
endif()

file(REMOVE "${prefix}/${PLUGIN_DIR}/${PLUGIN}")
execute_process(COMMAND "${prefix}/${BINDIR}/mmc-decode" --no-progress "${DEMO}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${err}" "${prefix}/${PLUGIN_DIR}/${PLUGIN}" at)
if(NOT rc EQUAL 1 OR at LESS 0)
  message(FATAL_ERROR "without its plug-in the installed mmc-decode gave exit ${rc}, and not the path "
                      "${prefix}/${PLUGIN_DIR}/${PLUGIN}:\n${err}${out}")
endif()
file(REMOVE_RECURSE "${WORK}")
