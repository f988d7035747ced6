# Installation and Debian packages. `cmake --install` puts the three
# programs on PATH under their installed names (`brenlo`, `brenlo-server`,
# `brenlo-runner`) with their man pages and bash completions;
# `cpack -G DEB` in the build directory makes one package of each, which
# also carry the systemd units and the maintainer scripts.
include(GNUInstallDirs)

# Man pages, made from each program's help and --version by help2man.
find_program(HELP2MAN_EXECUTABLE help2man)
set(BRENLO_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(brenlo_man_pages)
if(HELP2MAN_EXECUTABLE)
  # One page per program, with every command and option: the client and the
  # server show them all with --help-all.
  foreach(entry "brenlo|brenlo|--help-all|run a Python project on a brenlo runner and show its output live"
                "server|brenlo-server|--help-all|brenlo coordination server and token store commands"
                "runner|brenlo-runner|--help|brenlo worker that runs tasks in Docker containers")
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 target)
    list(GET parts 1 command)
    list(GET parts 2 help_option)
    list(GET parts 3 description)
    set(page ${BRENLO_MAN_DIR}/${command}.1.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${HELP2MAN_EXECUTABLE} -DPROGRAM=$<TARGET_FILE:${target}>
              -DCOMMAND=${command} -DDESCRIPTION=${description} -DOUT_DIR=${BRENLO_MAN_DIR} -DHELP_OPTION=${help_option}
              -DINCLUDE=${PROJECT_SOURCE_DIR}/packaging/man/${command}.h2m
              -P ${PROJECT_SOURCE_DIR}/packaging/man_page.cmake
      DEPENDS ${target} ${PROJECT_SOURCE_DIR}/packaging/man_page.cmake
              ${PROJECT_SOURCE_DIR}/packaging/man/${command}.h2m
      COMMENT "Man page ${command}(1)"
      VERBATIM)
    list(APPEND brenlo_man_pages ${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${brenlo_man_pages})
else()
  message(STATUS "help2man not found: no man pages (scripts/setup.sh installs it)")
endif()

install(PROGRAMS $<TARGET_FILE:brenlo> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(PROGRAMS $<TARGET_FILE:server> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME brenlo-server COMPONENT server)
install(PROGRAMS $<TARGET_FILE:runner> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME brenlo-runner COMPONENT runner)
# install(PROGRAMS) leaves stripping to us (`cmake --install --strip`, CPack).
foreach(entry "client|brenlo" "server|brenlo-server" "runner|brenlo-runner")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 component)
  list(GET parts 1 command)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${command}\")
  endif()" COMPONENT ${component})
endforeach()
if(HELP2MAN_EXECUTABLE)
  install(FILES ${BRENLO_MAN_DIR}/brenlo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
  install(FILES ${BRENLO_MAN_DIR}/brenlo-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
  install(FILES ${BRENLO_MAN_DIR}/brenlo-runner.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runner)
endif()
# Each program's bash completion, under the program's name (bash-completion
# loads it on the first use of the command).
install(FILES packaging/completion/brenlo DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        COMPONENT client)
install(FILES packaging/completion/brenlo-server
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT server)
install(FILES packaging/completion/brenlo-runner
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runner)

# The units name /usr/bin and the system users that the packages' maintainer
# scripts create, so they come with the packages only.
install(FILES packaging/brenlo-server.service DESTINATION lib/systemd/system COMPONENT server EXCLUDE_FROM_ALL)
install(FILES packaging/brenlo-runner@.service DESTINATION lib/systemd/system COMPONENT runner EXCLUDE_FROM_ALL)
install(FILES packaging/debian/brenlo-server.default DESTINATION /etc/default RENAME brenlo-server COMPONENT server
        EXCLUDE_FROM_ALL)
install(FILES packaging/runner.conf.example DESTINATION ${CMAKE_INSTALL_DOCDIR}-runner COMPONENT runner
        EXCLUDE_FROM_ALL)

# Each package's copyright notice and changelog (a native package's
# changelog.gz, compressed as Debian's tools do).
set(brenlo_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${brenlo_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9n -c '${PROJECT_SOURCE_DIR}/packaging/debian/changelog' >'${brenlo_changelog}'"
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  COMMENT "Debian changelog" VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${brenlo_changelog})
file(STRINGS packaging/debian/changelog brenlo_changelog_top LIMIT_COUNT 1)
if(NOT brenlo_changelog_top MATCHES "^brenlo \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/debian/changelog does not begin with version ${PROJECT_VERSION}")
endif()
foreach(entry "client|brenlo" "server|brenlo-server" "runner|brenlo-runner")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 component)
  list(GET parts 1 package)
  install(FILES packaging/debian/copyright ${brenlo_changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenlo)
set(CPACK_PACKAGE_VENDOR "brenlo")
set(CPACK_PACKAGE_CONTACT "brenlo maintainers <maintainers@users.noreply.c-seed-6c321085.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server runner)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/brenlo")

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME brenlo)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_DEBIAN_RUNNER_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "run a Python project on a brenlo runner and show its output live
The brenlo command packs a project, submits it to a brenlo server, prints
the program's output line by line while a runner executes it in a Docker
container, and writes the files the run created back into the project.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME brenlo-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/server/postinst;${PROJECT_SOURCE_DIR}/packaging/server/prerm;${PROJECT_SOURCE_DIR}/packaging/server/postrm;${PROJECT_SOURCE_DIR}/packaging/server/conffiles")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "brenlo coordination server
The server accepts brenlo submissions from holders of a token, queues the
tasks, hands each to one runner, relays their output to any number of
readers and keeps the archives in /var/lib/brenlo. Ships a systemd unit.")

set(CPACK_DEBIAN_RUNNER_PACKAGE_NAME brenlo-runner)
set(CPACK_DEBIAN_RUNNER_PACKAGE_DEPENDS "docker.io, adduser")
set(CPACK_DEBIAN_RUNNER_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/runner/postinst;${PROJECT_SOURCE_DIR}/packaging/runner/prerm;${PROJECT_SOURCE_DIR}/packaging/runner/postrm")
set(CPACK_COMPONENT_RUNNER_DESCRIPTION "brenlo worker that runs tasks in Docker containers
The runner polls a brenlo server, runs each task's program in a throw-away
Docker container with the limits its submitter chose, and sends back the
output and the new files. Ships the template unit brenlo-runner@.service.")

include(CPack)
