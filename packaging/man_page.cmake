# Writes OUT_DIR/COMMAND.1.gz from PROGRAM's HELP_OPTION (--help-all for a
# program with commands: every command with its options) and --version with
# help2man. The program is run under its installed name COMMAND (so its
# usage line names it) with a private HOME, so the builder's own
# configuration directory is left alone.
# Variables: HELP2MAN, PROGRAM, COMMAND, DESCRIPTION, OUT_DIR, INCLUDE, HELP_OPTION.
# Each page has a folder of its own: the three pages are made side by side.
set(bin ${OUT_DIR}/bin-${COMMAND})
set(home ${OUT_DIR}/home-${COMMAND})
file(MAKE_DIRECTORY ${bin} ${home})
file(CREATE_LINK ${PROGRAM} ${bin}/${COMMAND} SYMBOLIC)
set(page ${OUT_DIR}/${COMMAND}.1)
# help2man reads nothing but the program's standard output; a program that
# could not be started for a moment (a busy machine, a file the linker of a
# parallel build still holds) gives none, so a failure is tried again twice,
# and the last try shows the program's own error.
foreach(attempt 1 2 3)
  set(stderr_option)
  if(attempt EQUAL 3)
    set(stderr_option --no-discard-stderr)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "PATH=${bin}:$ENV{PATH}" "HOME=${home}" ASAN_OPTIONS=detect_leaks=0
            ${HELP2MAN} --no-info ${stderr_option} --help-option=${HELP_OPTION} --section=1 --name=${DESCRIPTION} --include=${INCLUDE}
            --output=${page} ${COMMAND}
    RESULT_VARIABLE status)
  if(status EQUAL 0)
    break()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1)
endforeach()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${COMMAND}")
endif()
execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${page}")
endif()
