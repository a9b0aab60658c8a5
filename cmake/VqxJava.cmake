# Java for the tests: their class folders and their Java home.

# vqx_add_java_classes(<target> <outdir> <sources...>)
# Adds the target <target>, built by default, that compiles the Java
# <sources> (relative to the calling folder, or absolute) with javac into the
# class folder <outdir>, kept in the target's property VQX_CLASS_DIR. A test
# names it as JAVA_CLASSES of vqx_add_gtest.
function(vqx_add_java_classes target outdir)
  set(sources)
  foreach(source IN LISTS ARGN)
    get_filename_component(full "${source}" ABSOLUTE
                           BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${full}")
  endforeach()
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
    COMMAND ${VQX_JAVAC_EXE} -nowarn -d "${outdir}" ${sources}
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${sources}
    COMMENT "Compiling Java classes of ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${stamp}")
  set_target_properties(${target} PROPERTIES VQX_CLASS_DIR "${outdir}")
endfunction()

# vqx_add_test_java_home()
# Adds the target vqx_java_home: a Java home of the layout the agent expects
# in the folder VQX_TEST_JAVA_HOME (set for the caller), made from the JDK
# VQX_JDK_HOME. Its stamp lies inside it, so removing the folder makes it
# again.
function(vqx_add_test_java_home)
  set(home ${CMAKE_BINARY_DIR}/javahome)
  add_custom_command(
    OUTPUT ${home}/made.stamp
    COMMAND sh ${PROJECT_SOURCE_DIR}/tools/make-java-home.sh ${home} ${VQX_JDK_HOME}
    COMMAND ${CMAKE_COMMAND} -E touch ${home}/made.stamp
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/make-java-home.sh
    COMMENT "Making the Java home ${home}"
    VERBATIM)
  add_custom_target(vqx_java_home ALL DEPENDS ${home}/made.stamp)
  set(VQX_TEST_JAVA_HOME ${home} PARENT_SCOPE)
endfunction()

# Environment for tests that start a JVM: it uses SIGSEGV itself and never
# frees its own allocations.
set(VQX_JVM_TEST_ENV "ASAN_OPTIONS=detect_leaks=0:handle_segv=0")
