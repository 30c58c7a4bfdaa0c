# tarnelio_add_test(NAME SOURCES... [LIBS libs...] [TIMEOUT s] [LABELS l...])
# A program whose every case skips is reported by ctest as skipped, not passed; one that skips
# some cases names them and their reasons at the end of its output (ctest -V, or the log) and
# is counted under the label "skipped-some-cases" in ctest's label summary.
# Every test runs headless and hermetic: the offscreen Qt platform, the virtual-clock
# device with the null sink, and a HOME, XDG_RUNTIME_DIR and XDG_STATE_HOME of its own (HOME is
# also GoogleTest's TempDir()): two tests (or two build trees) never share a scratch file.
set(TARNELIO_TESTDATA "${CMAKE_SOURCE_DIR}/../shared/testdata/test-midi-files")

function(tarnelio_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT TARGET tarnelio_test_main)
    add_library(tarnelio_test_main STATIC "${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp")
    target_link_libraries(tarnelio_test_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest tarnelio_test_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    TARNELIO_TESTDATA="${TARNELIO_TESTDATA}"
    TARNELIO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TARNELIO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(home "${CMAKE_BINARY_DIR}/test-home/${name}")
  file(MAKE_DIRECTORY "${home}/run")
  file(CHMOD "${home}/run" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  add_test(NAME ${name} COMMAND ${name})
  # tests/support/test_main.cpp: the status of a program whose every case skipped.
  set_tests_properties(${name} PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TARNELIO_MIDI_OUT=null,clock=virtual;HOME=${home};XDG_RUNTIME_DIR=${home}/run;TARNELIO_INI=${home}/tarnelio.ini;XDG_STATE_HOME=${home}/state;TEST_TMPDIR=${home};QTEST_FUNCTION_TIMEOUT=120000;JACK_NO_START_SERVER=1;DBUS_SESSION_BUS_ADDRESS=")
endfunction()

# tarnelio_add_resources(TARGET SCRIPT)
# Compiles a resource script (tools/resource_compiler.py) into C++ that adds its resources
# to platform/pm's registry when the program starts. The generated objects go straight onto
# the link line of TARGET (or, for a library, of whatever links it): nothing references them
# by name, so a static archive would leave them out.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(tarnelio_add_resources target script)
  get_filename_component(script_path "${script}" ABSOLUTE)
  get_filename_component(stem "${script}" NAME_WE)
  file(RELATIVE_PATH shown "${CMAKE_SOURCE_DIR}" "${script_path}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}_resources.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/tools/resource_compiler.py"
            "${script_path}" "${out}" --depfile "${out}.d" --name "${shown}"
    DEPENDS "${script_path}" "${CMAKE_SOURCE_DIR}/tools/resource_compiler.py"
    DEPFILE "${out}.d"
    COMMENT "Compiling resources ${shown}"
    VERBATIM)
  set(objects "${target}_${stem}_resources")
  add_library(${objects} OBJECT "${out}")
  target_link_libraries(${objects} PRIVATE pm)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${objects}>)
  else()
    target_sources(${target} INTERFACE $<TARGET_OBJECTS:${objects}>)
  endif()
endfunction()

# tarnelio_add_help(TARGET SOURCE LIBRARY [INSTALL])
# Compiles a help source (tools/help_compiler.py) into the help library named LIBRARY and
# copies it beside TARGET's executable, where the help manager looks first (wherever the
# executable ends up); with INSTALL (the program's own, not a test's) it is installed into
# the data folder, where it looks next.
function(tarnelio_add_help target source library)
  cmake_parse_arguments(H "INSTALL" "" "" ${ARGN})
  get_filename_component(source_path "${source}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_help/${library}")
  add_custom_command(OUTPUT "${out}"
    COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/tools/help_compiler.py" "${source_path}" "${out}"
    DEPENDS "${source_path}" "${CMAKE_SOURCE_DIR}/tools/help_compiler.py"
    COMMENT "Compiling help ${library}"
    VERBATIM)
  add_custom_target(${target}_help_${library}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${out}" "$<TARGET_FILE_DIR:${target}>/${library}"
    DEPENDS "${out}"
    VERBATIM)
  add_dependencies(${target} ${target}_help_${library})
  if(H_INSTALL)
    include(GNUInstallDirs)
    install(FILES "${out}" DESTINATION "${CMAKE_INSTALL_DATADIR}/tarnelio")
  endif()
endfunction()
