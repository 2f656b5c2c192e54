# The tests' support library: running programs (harness), the sink
# scripts' servers (sink), the JACK recorder's driver (jack_recording) and
# the judge of many sounds in one recording (storm_locator).
# The tests' build includes this, and so does the Wine tests' host build,
# which compiles it for the build machine. The caller defines CHIME_BINARY
# (the program RunProgram runs by default) and CHIME_SOURCE_DIR on it.
set(chime_test_support_dir ${CMAKE_CURRENT_LIST_DIR})

function(chime_add_test_support name)
  add_library(${name} STATIC
    ${chime_test_support_dir}/harness.cc
    ${chime_test_support_dir}/sink.cc
    ${chime_test_support_dir}/jack_recording.cc
    ${chime_test_support_dir}/storm_locator.cc)
  target_include_directories(${name} PUBLIC ${chime_test_support_dir}/..)
  target_link_libraries(${name} PUBLIC GTest::gtest ${CMAKE_DL_LIBS})
endfunction()
