# Start-up time and resident memory of a minimal framework window beside a bare GTK + WebKitGTK program showing the
# same page; bench/app-start.sh runs both and prints the ratios.
if(TARGET ormel_app_framework)
  pkg_check_modules(APP_START_BARE REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(app_start_framework ${CMAKE_CURRENT_LIST_DIR}/app-start/framework_main.cpp)
  target_link_libraries(app_start_framework PRIVATE ormel_app_framework)
  target_compile_options(app_start_framework PRIVATE ${ORMEL_WARNINGS})
  add_executable(app_start_bare ${CMAKE_CURRENT_LIST_DIR}/app-start/bare_main.cpp)
  target_link_libraries(app_start_bare PRIVATE PkgConfig::APP_START_BARE)
  target_compile_options(app_start_bare PRIVATE ${ORMEL_WARNINGS})
endif()
