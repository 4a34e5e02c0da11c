# The desktop program: the shell's modules as a library (so their tests link the same code), the program, and
# its tests. Included by src/CMakeLists.txt; paths are relative to src/.
set(ORMEL_DESKTOP_DIR ${CMAKE_CURRENT_SOURCE_DIR})

add_library(ormel_desktop_core STATIC
  ${ORMEL_DESKTOP_DIR}/shell_records.cpp
  ${ORMEL_DESKTOP_DIR}/gateway_operation_queue.cpp
  ${ORMEL_DESKTOP_DIR}/desktop_state.cpp
  ${ORMEL_DESKTOP_DIR}/commands.cpp
  ${ORMEL_DESKTOP_DIR}/framework_config.cpp
  ${ORMEL_DESKTOP_DIR}/native_node.cpp
  ${ORMEL_DESKTOP_DIR}/node_commands.cpp
  ${ORMEL_DESKTOP_DIR}/deep_links.cpp
  ${ORMEL_DESKTOP_DIR}/app_events.cpp
  ${ORMEL_DESKTOP_DIR}/desktop_app.cpp
)
target_include_directories(ormel_desktop_core PUBLIC ${ORMEL_DESKTOP_DIR})
target_link_libraries(ormel_desktop_core PUBLIC
  ormel_app_framework ormel_app_context ormel_node_core ormel_base fmt::fmt nlohmann_json::nlohmann_json)
target_compile_options(ormel_desktop_core PRIVATE ${ORMEL_WARNINGS})

add_executable(ormel-desktop ${ORMEL_DESKTOP_DIR}/main.cpp)
target_link_libraries(ormel-desktop PRIVATE ormel_desktop_core)
target_compile_options(ormel-desktop PRIVATE ${ORMEL_WARNINGS})
set_target_properties(ormel-desktop PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)

if(ORMEL_TESTS)
  file(GLOB ormel_desktop_tests CONFIGURE_DEPENDS ${ORMEL_DESKTOP_DIR}/tests/*_test.cpp)
  add_executable(desktop_tests ${ormel_desktop_tests} ${ORMEL_DESKTOP_DIR}/tests/test_main.cpp)
  target_link_libraries(desktop_tests PRIVATE ormel_desktop_core ormel_app_fakes ormel_test_gateway ormel_test_support
    GTest::gtest GTest::gmock)
  target_compile_options(desktop_tests PRIVATE ${ORMEL_WARNINGS})
  gtest_discover_tests(desktop_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

  # The program against real GTK and WebKitGTK: needs a display and a session bus (testing/headless-env gives
  # both); GTK starts once per process, so each case runs in a process of its own.
  file(GLOB ormel_desktop_gtk_tests CONFIGURE_DEPENDS ${ORMEL_DESKTOP_DIR}/tests/gtk/*.cpp)
  add_executable(desktop_gtk_tests ${ormel_desktop_gtk_tests})
  target_link_libraries(desktop_gtk_tests PRIVATE ormel_desktop_core ormel_test_gateway ormel_test_support
    GTest::gtest GTest::gmock)
  target_compile_options(desktop_gtk_tests PRIVATE ${ORMEL_WARNINGS})
  # Each page screen is photographed into the build folder, for a person to look at.
  target_compile_definitions(desktop_gtk_tests PRIVATE ORMEL_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
  # GTK, fontconfig and WebKit keep process-lifetime allocations that leak checking would report.
  gtest_discover_tests(desktop_gtk_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 180 ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/libs/app-framework/tests/gtk/ubsan.supp")
endif()
