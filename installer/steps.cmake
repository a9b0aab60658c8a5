# The installer's copy, ZVJENV and seeding steps, and their tests.

target_sources(installer_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/copy_steps.cc
  ${CMAKE_CURRENT_LIST_DIR}/zvjenv.cc
  ${CMAKE_CURRENT_LIST_DIR}/seed.cc)

if(BUILD_TESTING)
foreach(t copy_steps_test zvjenv_test seed_test)
  add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cc)
  target_link_libraries(${t} PRIVATE installer_core vqx_test_support GTest::gtest_main)
  gtest_discover_tests(${t})
endforeach()
endif()

# Fuzz target of the ZVJENV update (seeds in fuzz/corpus/zvjenv_update_fuzz/).
vqx_add_fuzzer(zvjenv_update_fuzz ${CMAKE_CURRENT_LIST_DIR}/zvjenv_update_fuzz.cc
  installer_core)
