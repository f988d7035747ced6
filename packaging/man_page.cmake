# Writes OUT_DIR/COMMAND.1.gz from PROGRAM's --help and --version with
# help2man. The program is run under its installed name COMMAND (so its
# usage line names it) with a private HOME, so the builder's own
# configuration directory is left alone.
# Variables: HELP2MAN, PROGRAM, COMMAND, DESCRIPTION, OUT_DIR, INCLUDE.
set(bin ${OUT_DIR}/bin)
set(home ${OUT_DIR}/home)
file(MAKE_DIRECTORY ${bin} ${home})
file(CREATE_LINK ${PROGRAM} ${bin}/${COMMAND} SYMBOLIC)
set(page ${OUT_DIR}/${COMMAND}.1)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${bin}:$ENV{PATH}" "HOME=${home}" ASAN_OPTIONS=detect_leaks=0
          ${HELP2MAN} --no-info --section=1 --name=${DESCRIPTION} --include=${INCLUDE} --output=${page} ${COMMAND}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${COMMAND}")
endif()
execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${page}")
endif()
