# Installs a build tree into PREFIX and fails unless the program, its
# manual page and its bash completion land where a packaged system expects
# them.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
if(NOT EXISTS "${PREFIX}/${BINDIR}/chime")
  message(FATAL_ERROR "missing ${PREFIX}/${BINDIR}/chime")
endif()
file(GLOB man_pages "${PREFIX}/${MANDIR}/man1/chime.1*")
if(NOT man_pages)
  message(FATAL_ERROR "missing ${PREFIX}/${MANDIR}/man1/chime.1*")
endif()
if(NOT EXISTS "${PREFIX}/${DATADIR}/bash-completion/completions/chime")
  message(FATAL_ERROR "missing ${PREFIX}/${DATADIR}/bash-completion/completions/chime")
endif()
file(REMOVE_RECURSE "${PREFIX}")
