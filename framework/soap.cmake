# SOAP client (qzf), status decoding (wjq) and server (qzfsrvr) libraries.
# Included from framework/CMakeLists.txt; paths are relative to this file.
set(QZF_DIR ${CMAKE_CURRENT_LIST_DIR})

find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
# Through pkg-config, so that the compile flags match the packaged library.
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)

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
# Test support shared with the SOAP tools' tests.
add_library(qzf_recorder STATIC ${QZF_DIR}/qzf_recorder.cc)
target_include_directories(qzf_recorder PUBLIC ${QZF_DIR})
target_link_libraries(qzf_recorder PRIVATE PkgConfig::MHD GTest::gtest pthread)

# Clients for the server's tests: libcurl calls and raw sockets.
add_library(qzf_probe STATIC ${QZF_DIR}/qzf_probe.cc)
target_include_directories(qzf_probe PUBLIC ${QZF_DIR})
target_link_libraries(qzf_probe PUBLIC CURL::libcurl)

add_executable(soap_framework_test ${QZF_DIR}/qzf_test.cc ${QZF_DIR}/wjq_test.cc ${QZF_DIR}/qzfsrvr_test.cc)
target_link_libraries(soap_framework_test qzf wjq qzfsrvr qzf_recorder qzf_probe CURL::libcurl GTest::gtest_main)
gtest_discover_tests(soap_framework_test)
endif()
