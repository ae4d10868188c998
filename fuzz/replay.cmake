# Included by tests/CMakeLists.txt: each fuzz target built as a plain
# executable around fuzz/replay.cpp (no libFuzzer, any compiler), registered
# as a test that replays every seed of fuzz/corpus/<target>/.
function(quill_replay name source)
  add_executable(replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/replay.cpp ${source})
  target_compile_definitions(replay_${name} PRIVATE USE_TCL_STUBS USE_TK_STUBS)
  target_link_libraries(replay_${name} PRIVATE quillkit)
  # g++ does not know the clang-only no_sanitize("coverage") of the checks.
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(replay_${name} PRIVATE -Wno-attributes)
  endif()
  add_test(NAME replay.${name} COMMAND replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  if(QUILL_SANITIZE)
    set_tests_properties(replay.${name} PROPERTIES ENVIRONMENT "${QUILL_TEST_ENV}")
  endif()
endfunction()

quill_replay(fuzz_raw_read ${CMAKE_SOURCE_DIR}/fuzz/fuzz_raw_read.cpp)
quill_replay(fuzz_raw_write ${CMAKE_SOURCE_DIR}/fuzz/fuzz_raw_write.cpp)
quill_replay(fuzz_dted_read ${CMAKE_SOURCE_DIR}/fuzz/fuzz_dted_read.cpp)
