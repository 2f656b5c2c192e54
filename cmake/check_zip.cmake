# Builds the Windows release zip into OUT_DIR and fails unless it holds
# exactly chime.exe and README.md in one folder named after the version.
# Run with: cmake -DCPACK=... -DCONFIG=.../CPackConfig.cmake -DOUT_DIR=...
#                 -DVERSION=... -P check_zip.cmake
file(REMOVE_RECURSE ${OUT_DIR})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${OUT_DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
set(zip ${OUT_DIR}/chime-${VERSION}-win64.zip)
if(NOT status EQUAL 0 OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack did not write ${zip}:\n${log}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" entries "${listing}")
list(FILTER entries EXCLUDE REGEX "/$")
list(SORT entries)
set(expected chime-${VERSION}-win64/README.md chime-${VERSION}-win64/chime.exe)
if(NOT entries STREQUAL expected)
  message(FATAL_ERROR "${zip} holds: ${entries}")
endif()
