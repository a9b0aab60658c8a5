# SOAP client (qzf), status decoding (wjq) and server (qzfsrvr) libraries.
# Included from framework/CMakeLists.txt; paths are relative to this file.
set(QZF_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(qzf SHARED ${QZF_DIR}/qzf.cc)
target_include_directories(qzf PUBLIC ${QZF_DIR})
target_link_libraries(qzf PRIVATE CURL::libcurl)

add_library(wjq SHARED ${QZF_DIR}/wjq.cc)
target_include_directories(wjq PUBLIC ${QZF_DIR})
target_link_libraries(wjq PRIVATE CURL::libcurl)

add_library(qzfsrvr SHARED ${QZF_DIR}/qzfsrvr.cc)
target_include_directories(qzfsrvr PUBLIC ${QZF_DIR})
target_link_libraries(qzfsrvr PRIVATE PkgConfig::MHD pthread)

if(BUILD_TESTING)
add_executable(soap_framework_test ${QZF_DIR}/qzf_test.cc ${QZF_DIR}/wjq_test.cc ${QZF_DIR}/qzfsrvr_test.cc)
target_link_libraries(soap_framework_test qzf wjq qzfsrvr vqx_http_test_support CURL::libcurl GTest::gtest_main)
gtest_discover_tests(soap_framework_test)
endif()
