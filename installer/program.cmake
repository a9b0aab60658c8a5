# The installer program jqzinst: its job, option scanner and entry point.

target_sources(installer_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/job.cc
  ${CMAKE_CURRENT_LIST_DIR}/get_opt.cc)

add_executable(jqzinst ${CMAKE_CURRENT_LIST_DIR}/main.cc)
target_link_libraries(jqzinst installer_core)

if(BUILD_TESTING)
add_executable(installer_program_test
  ${CMAKE_CURRENT_LIST_DIR}/get_opt_test.cc)
target_link_libraries(installer_program_test installer_core GTest::gtest_main)
gtest_discover_tests(installer_program_test)

# Black-box runs of the real program through the shell.
add_executable(jqzinst_test ${CMAKE_CURRENT_LIST_DIR}/jqzinst_test.cc)
target_link_libraries(jqzinst_test vqx_test_support GTest::gtest_main)
target_compile_definitions(jqzinst_test PRIVATE JQZINST_PATH="$<TARGET_FILE:jqzinst>")
add_dependencies(jqzinst_test jqzinst)
gtest_discover_tests(jqzinst_test)

# Fault runs of the real program: failing steps stop the run and lose no data.
add_executable(jqzinst_fault_test ${CMAKE_CURRENT_LIST_DIR}/jqzinst_fault_test.cc)
target_link_libraries(jqzinst_fault_test vqx_test_support GTest::gtest_main)
target_compile_definitions(jqzinst_fault_test PRIVATE JQZINST_PATH="$<TARGET_FILE:jqzinst>")
add_dependencies(jqzinst_fault_test jqzinst)
gtest_discover_tests(jqzinst_fault_test)
endif()
