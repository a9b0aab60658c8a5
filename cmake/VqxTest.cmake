# vqx_add_gtest(NAME <name> SOURCES <files...> [LIBS <targets...>]
#               [PROGRAMS <targets...>] [JAVA_CLASSES <target>] [JAVA_HOME]
#               [DEFINES <definitions...>] [ENV <VAR=value>]
#               [TIMEOUT <seconds>])
# A GoogleTest executable <name> (with gtest_main) whose tests CTest runs one
# by one. Each of PROGRAMS (a program, or a stand-in library the test loads)
# is built first and reaches the test as the string macro <TARGET>_PATH, its
# name in upper case. JAVA_CLASSES (a vqx_add_java_classes target) reaches it
# as VQX_TEST_CLASSES; JAVA_HOME hands it the test Java home as
# VQX_TEST_JAVA_HOME and runs its tests in the JVM tests' environment. ENV is
# one setting of its tests' environment (gtest_discover_tests splits a list
# of them), TIMEOUT bounds each of them. In a sanitizer build every test is
# compiled with VQX_SANITIZED, for cases the sanitizers' own memory rules out.
function(vqx_add_gtest)
  cmake_parse_arguments(PARSE_ARGV 0 arg "JAVA_HOME" "NAME;JAVA_CLASSES;ENV;TIMEOUT"
                        "SOURCES;LIBS;PROGRAMS;DEFINES")
  if(NOT arg_NAME OR NOT arg_SOURCES OR arg_UNPARSED_ARGUMENTS OR
     (arg_JAVA_HOME AND arg_ENV))
    message(FATAL_ERROR "vqx_add_gtest(${arg_NAME}): NAME and SOURCES are needed, "
                        "JAVA_HOME sets the environment itself, unknown: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(name ${arg_NAME})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ${arg_DEFINES}
                             $<$<BOOL:${VQX_SANITIZE}>:VQX_SANITIZED>)
  foreach(program IN LISTS arg_PROGRAMS)
    string(TOUPPER "${program}_PATH" macro)
    target_compile_definitions(${name} PRIVATE "${macro}=\"$<TARGET_FILE:${program}>\"")
    add_dependencies(${name} ${program})
  endforeach()
  if(arg_JAVA_CLASSES)
    target_compile_definitions(${name} PRIVATE
      "VQX_TEST_CLASSES=\"$<TARGET_PROPERTY:${arg_JAVA_CLASSES},VQX_CLASS_DIR>\"")
    add_dependencies(${name} ${arg_JAVA_CLASSES})
  endif()
  set(env "${arg_ENV}")
  if(arg_JAVA_HOME)
    target_compile_definitions(${name} PRIVATE "VQX_TEST_JAVA_HOME=\"${VQX_TEST_JAVA_HOME}\"")
    add_dependencies(${name} vqx_java_home)
    set(env "${VQX_JVM_TEST_ENV}")
  endif()
  set(properties)
  if(env)
    list(APPEND properties ENVIRONMENT "${env}")
  endif()
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  if(properties)
    gtest_discover_tests(${name} PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name})
  endif()
endfunction()
