# libFuzzer targets, built only with VQX_FUZZ; their seed corpora are in
# fuzz/corpus/<name>/.

# vqx_add_fuzzer(<name> <source> <libraries...>)
function(vqx_add_fuzzer name source)
  if(VQX_FUZZ)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARGN})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    set_property(GLOBAL APPEND PROPERTY VQX_FUZZERS ${name})
  endif()
endfunction()

# vqx_add_fuzzer_list(), once all fuzz targets are added: the target fuzzers
# builds them all, and fuzzers.txt in the build folder lists their
# executables, one a line, for tools/fuzz.sh.
function(vqx_add_fuzzer_list)
  if(VQX_FUZZ)
    get_property(fuzzers GLOBAL PROPERTY VQX_FUZZERS)
    add_custom_target(fuzzers DEPENDS ${fuzzers})
    list(TRANSFORM fuzzers REPLACE "^.+$" "$<TARGET_FILE:\\0>" OUTPUT_VARIABLE files)
    file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzzers.txt" CONTENT "$<JOIN:${files},\n>\n")
  endif()
endfunction()
