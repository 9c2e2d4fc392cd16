# Helpers that declare the project's test, bench and fuzz targets in one way everywhere.

# veltrano_sources(<out-var> <dir>...): the .cpp files of the given directories with their Qt forms (.ui) and
# resource files (.qrc), re-globbed on every build. The libraries turn on AUTOUIC and AUTORCC for them.
function(veltrano_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.ui ${dir}/*.qrc)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# veltrano_test(<name> SOURCES <files...> LABELS <labels...> [LIBS <libs...>] [TIMEOUT <s>])
# One executable per test file group, registered as one ctest case carrying the labels.
# The first label is the subsystem; tsan and asan select the sanitizer runs.
function(veltrano_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LABELS;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE VeltranoStream VeltranoHost VeltranoTestSupport GTest::gtest GTest::gmock ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABELS}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan.supp;ASAN_OPTIONS=detect_leaks=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp print_suppressions=0;${T_ENVIRONMENT}")
  foreach(label IN LISTS T_LABELS)
    set_property(GLOBAL APPEND PROPERTY VELTRANO_LABEL_TARGETS_${label} ${name})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VELTRANO_LABELS ${T_LABELS})
endfunction()

# veltrano_test_target_for_label(<label> <target>): a target that a labelled test needs besides its executable
# (a helper program it starts, say), so that the sanitizer runs build it too.
function(veltrano_label_needs label target)
  set_property(GLOBAL APPEND PROPERTY VELTRANO_LABEL_TARGETS_${label} ${target})
endfunction()

# Writes <build>/label-targets-<label>.txt for every label: the targets to build before `ctest -L <label>`.
function(veltrano_write_label_targets)
  get_property(labels GLOBAL PROPERTY VELTRANO_LABELS)
  if(labels)
    list(REMOVE_DUPLICATES labels)
  endif()
  foreach(label IN LISTS labels)
    get_property(targets GLOBAL PROPERTY VELTRANO_LABEL_TARGETS_${label})
    list(REMOVE_DUPLICATES targets)
    list(JOIN targets "\n" text)
    file(WRITE ${CMAKE_BINARY_DIR}/label-targets-${label}.txt "${text}\n")
  endforeach()
endfunction()

# veltrano_bench(<name> SOURCES <files...> [LIBS <libs...>]): a Google Benchmark program; not a ctest case.
function(veltrano_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE VeltranoStream VeltranoHost benchmark::benchmark ${B_LIBS})
  set_property(GLOBAL APPEND PROPERTY VELTRANO_BENCHES ${name})
endfunction()

# veltrano_fuzz(<name> SOURCE <file> CORPUS <dir> LABELS <labels...> [LIBS <libs...>])
# With VELTRANO_FUZZ a libFuzzer binary; in every other build a replay driver that feeds the target every
# file of its corpus, registered as a ctest case.
function(veltrano_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LABELS;LIBS" ${ARGN})
  if(VELTRANO_FUZZ)
    add_executable(${name} ${F_SOURCE})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE VeltranoStream VeltranoHost ${F_LIBS})
  else()
    add_executable(${name}_replay ${F_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
    target_link_libraries(${name}_replay PRIVATE VeltranoStream VeltranoHost ${F_LIBS})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES LABELS "${F_LABELS}" TIMEOUT 120
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp print_suppressions=0")
    foreach(label IN LISTS F_LABELS)
      set_property(GLOBAL APPEND PROPERTY VELTRANO_LABEL_TARGETS_${label} ${name}_replay)
    endforeach()
    set_property(GLOBAL APPEND PROPERTY VELTRANO_LABELS ${F_LABELS})
  endif()
endfunction()

# veltrano_script_test(<name> COMMAND <command...> LABELS <labels...> [NEEDS <targets...>] [TIMEOUT <s>]
#                      [ENVIRONMENT <VAR=value...>])
# A test driven by a script (Python, say) that starts the project's programs as subprocesses. NEEDS names the
# targets the script runs, so that the builds for a label (the sanitizer runs) build them too.
function(veltrano_script_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;LABELS;NEEDS;ENVIRONMENT" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABELS}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan.supp;ASAN_OPTIONS=detect_leaks=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp print_suppressions=0;${T_ENVIRONMENT}")
  foreach(label IN LISTS T_LABELS)
    foreach(target IN LISTS T_NEEDS)
      set_property(GLOBAL APPEND PROPERTY VELTRANO_LABEL_TARGETS_${label} ${target})
    endforeach()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VELTRANO_LABELS ${T_LABELS})
endfunction()

# Fails the configuration when a target's compile definitions or options name the source or build tree
# (directly or through $<TARGET_FILE:...> and the like). Such a value puts the checkout's folder on the
# compile line: every file compiled with it then misses the compiler cache in another checkout (CI builds a
# fresh clone in a new folder each time). Tests find their files through Host/testing/TestPaths.h instead;
# the paths of installed programs (python3, node, ffmpeg) are fine as definitions.
function(veltrano_check_checkout_paths)
  veltrano_all_targets(targets WITH_IMPORTED)
  set(offenders)
  foreach(target IN LISTS targets)
    # Imported targets are seen only from the directory that found them and below: those of the top level
    # (Qt, GTest, Boost) are checked, those found in a subdirectory are not.
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(imported ${target} IMPORTED)
    if(imported)
      set(properties INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
    else()
      set(properties COMPILE_DEFINITIONS INTERFACE_COMPILE_DEFINITIONS COMPILE_OPTIONS INTERFACE_COMPILE_OPTIONS)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(values ${target} ${property})
      if(NOT values)
        continue()
      endif()
      foreach(value IN LISTS values)
        # The prefix map is what makes objects independent of the tree's folder.
        if(value MATCHES "^-ffile-prefix-map=")
          continue()
        endif()
        string(FIND "${value}" "${PROJECT_SOURCE_DIR}" in_source)
        string(FIND "${value}" "${PROJECT_BINARY_DIR}" in_build)
        if(in_source GREATER -1 OR in_build GREATER -1 OR value MATCHES "\\$<TARGET_[A-Z_]*(FILE|DIR):")
          list(APPEND offenders "  ${target} (${property}): ${value}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(offenders)
    list(JOIN offenders "\n" text)
    message(FATAL_ERROR "These compile definitions or options name the checkout's folder, so the files compiled "
      "with them miss the compiler cache in every other checkout:\n${text}\n"
      "Tests find source and build files at run time through Host/testing/TestPaths.h "
      "(Veltrano::Testing::sourcePath(\"tests/...\"), buildPath(\"lib/...\")); a program finds its own "
      "files relative to itself.")
  endif()
endfunction()

# veltrano_all_targets(<out-var> [WITH_IMPORTED]): every target of the project, in every directory.
function(veltrano_all_targets out)
  cmake_parse_arguments(A "WITH_IMPORTED" "" "" ${ARGN})
  set(dirs ${PROJECT_SOURCE_DIR})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(own DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${sub})
    list(APPEND targets ${own})
    if(A_WITH_IMPORTED)
      get_property(imported DIRECTORY ${dir} PROPERTY IMPORTED_TARGETS)
      list(APPEND targets ${imported})
    endif()
  endwhile()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Makes the moc/uic step of every AUTOMOC/AUTOUIC target run again when the target's list of sources changes.
# Under Ninja that step otherwise re-runs only when a file it already knew changed: after a merge that adds a
# class with Q_OBJECT (its header and source picked up by the source globs), an incremental build skipped its
# moc and failed to link ("undefined reference to vtable"). The step's stamp is removed, so the build that
# follows this configuration runs it again.
function(veltrano_autogen_follows_sources)
  veltrano_all_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(moc ${target} AUTOMOC)
    get_target_property(uic ${target} AUTOUIC)
    if(NOT moc AND NOT uic)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(SORT sources)
    list(JOIN sources "\n" text)
    set(list_file ${CMAKE_BINARY_DIR}/autogen-sources/${target}.txt)
    set(previous "")
    if(EXISTS ${list_file})
      file(READ ${list_file} previous)
    endif()
    if(NOT previous STREQUAL text)
      get_target_property(autogen_dir ${target} AUTOGEN_BUILD_DIR)
      if(NOT autogen_dir)
        get_target_property(binary_dir ${target} BINARY_DIR)
        set(autogen_dir ${binary_dir}/${target}_autogen)
      endif()
      file(REMOVE ${autogen_dir}/timestamp)
      file(WRITE ${list_file} "${text}")
    endif()
  endforeach()
endfunction()
