# The JDK. Its JNI headers build the agent's Java bridge (JNI::JNI); with the
# tests, its javac (VQX_JAVAC_EXE) compiles their classes and its
# lib/server/libjvm.so backs their Java home, so that all three come from one
# JDK. libjvm itself is loaded only at run time.
#
# VQX_JDK_HOME names it. Unset, it is the JDK of JAVA_HOME, else the one the
# javac, else the java, on the PATH belongs to, else whatever FindJNI finds by
# itself; a build without the tests needs no javac.

# A JDK home from a program in its bin/, symbolic links resolved.
function(_vqx_jdk_of program out)
  file(REAL_PATH "${program}" real)
  get_filename_component(bin "${real}" DIRECTORY)
  get_filename_component(home "${bin}" DIRECTORY)
  set(${out} "${home}" PARENT_SCOPE)
endfunction()

set(_jdk "${VQX_JDK_HOME}")
if(NOT _jdk AND DEFINED ENV{JAVA_HOME} AND EXISTS "$ENV{JAVA_HOME}/include/jni.h")
  set(_jdk "$ENV{JAVA_HOME}")
endif()
foreach(_tool javac java)
  if(NOT _jdk)
    find_program(_vqx_tool ${_tool} NO_CACHE NO_PACKAGE_ROOT_PATH NO_CMAKE_PATH
                 NO_CMAKE_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH NO_CMAKE_INSTALL_PREFIX)
    if(_vqx_tool)
      _vqx_jdk_of("${_vqx_tool}" _tool_jdk)
      if(EXISTS "${_tool_jdk}/include/jni.h")
        set(_jdk "${_tool_jdk}")
      endif()
    endif()
    unset(_vqx_tool)
  endif()
endforeach()

# What an earlier configure found under another JDK is looked for again.
if(_jdk AND NOT "${_jdk}" STREQUAL "${_VQX_JDK_SEARCHED}")
  unset(JAVA_INCLUDE_PATH CACHE)
  unset(JAVA_INCLUDE_PATH2 CACHE)
  unset(JAVA_JVM_LIBRARY CACHE)
  unset(VQX_JAVAC_EXE CACHE)
endif()
set(_VQX_JDK_SEARCHED "${_jdk}" CACHE INTERNAL "")

if(_jdk)
  set(JAVA_HOME "${_jdk}")
endif()
# The one optional component keeps FindJNI from requiring AWT.
find_package(JNI OPTIONAL_COMPONENTS JVM)
if(NOT JNI_FOUND)
  message(FATAL_ERROR "No JDK with jni.h found: set VQX_JDK_HOME or JAVA_HOME to a JDK, "
                      "or put its java on the PATH")
endif()
get_filename_component(_found_jdk "${JAVA_INCLUDE_PATH}" DIRECTORY)
if(_jdk)
  file(REAL_PATH "${_jdk}" _wanted_real)
  file(REAL_PATH "${_found_jdk}" _found_real)
  if(NOT _wanted_real STREQUAL _found_real)
    message(FATAL_ERROR "jni.h was found in ${JAVA_INCLUDE_PATH}, not in the JDK ${_jdk}; "
                        "set VQX_JDK_HOME to the JDK to build with")
  endif()
else()
  set(_jdk "${_found_jdk}")
endif()
set(VQX_JDK_HOME "${_jdk}" CACHE PATH "JDK of the JNI headers, and with the tests of javac and the test Java home")

if(BUILD_TESTING)
  find_program(VQX_JAVAC_EXE javac PATHS "${VQX_JDK_HOME}/bin" NO_DEFAULT_PATH)
  if(NOT VQX_JAVAC_EXE)
    message(FATAL_ERROR "No bin/javac in the JDK ${VQX_JDK_HOME}: the tests need it "
                        "(set VQX_JDK_HOME to a JDK, or build with -DBUILD_TESTING=OFF)")
  endif()
  if(NOT EXISTS "${VQX_JDK_HOME}/lib/server/libjvm.so")
    message(FATAL_ERROR "No lib/server/libjvm.so in the JDK ${VQX_JDK_HOME}: the tests' "
                        "Java home needs it (set VQX_JDK_HOME to a JDK)")
  endif()
endif()
unset(_jdk)
unset(_tool_jdk)
unset(_found_jdk)
