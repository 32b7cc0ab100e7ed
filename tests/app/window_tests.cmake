# The window tests: the real quintavor window driven through WebDriver under a virtual display
# and a private session bus. They are one program and one ctest test, so that one window session
# serves every case; they are kept out of app_tests, which the sanitizer build runs too.
set(TZ_WINDOW_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/window)
get_target_property(tz_app_test_sources app_tests SOURCES)
list(FILTER tz_app_test_sources EXCLUDE REGEX "/app/shell/window/")
set_property(TARGET app_tests PROPERTY SOURCES ${tz_app_test_sources})

if(NOT TZ_SANITIZE)
  pkg_check_modules(TZ_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  file(GLOB tz_window_test_sources CONFIGURE_DEPENDS ${TZ_WINDOW_TEST_DIR}/*.cpp)
  add_executable(app_window_tests ${tz_window_test_sources})
  target_include_directories(app_window_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app
                                                     ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(app_window_tests PRIVATE tz_app PkgConfig::TZ_HTTPLIB GTest::gtest GTest::gtest_main)
  target_compile_definitions(app_window_tests PRIVATE TZ_BINARY_DIR="${PROJECT_BINARY_DIR}"
                             TZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             TZ_QUINTAVOR="$<TARGET_FILE:quintavor>")
  add_dependencies(app_window_tests quintavor engines_layout)
  find_program(TZ_XVFB_RUN xvfb-run REQUIRED)
  find_program(TZ_DBUS_RUN_SESSION dbus-run-session REQUIRED)
  add_test(NAME AppWindow.WebDriver
           COMMAND ${TZ_DBUS_RUN_SESSION} -- ${TZ_XVFB_RUN} -a -s "-screen 0 1920x1080x24"
                   $<TARGET_FILE:app_window_tests>)
  # The window sessions take turns: each starts its own Xvfb and WebKit, and two at once under a
  # loaded machine only make both slower.
  set_tests_properties(AppWindow.WebDriver PROPERTIES TIMEOUT 600 RESOURCE_LOCK quintavor_window)

  # The web interface's own unit tests (Vitest), over the packages the web build installed.
  add_test(NAME Ui.UnitTests COMMAND ${TZ_NPM} test --silent WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
  set_tests_properties(Ui.UnitTests PROPERTIES TIMEOUT 120)
endif()

# The main road of the task screens in a window session of its own (a private engines folder
# whose stand-in modes the cases set).
set(TZ_TASKS_WINDOW_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/tasks_window)
get_target_property(tz_app_test_sources app_tests SOURCES)
list(FILTER tz_app_test_sources EXCLUDE REGEX "/app/shell/tasks_window/")
set_property(TARGET app_tests PROPERTY SOURCES ${tz_app_test_sources})
if(NOT TZ_SANITIZE)
  add_executable(app_tasks_window_tests ${TZ_TASKS_WINDOW_TEST_DIR}/tasks_window_test.cpp
                                        ${TZ_WINDOW_TEST_DIR}/webdriver.cpp)
  target_include_directories(app_tasks_window_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app
                                                            ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(app_tasks_window_tests PRIVATE tz_app PkgConfig::TZ_HTTPLIB GTest::gtest GTest::gtest_main)
  target_compile_definitions(app_tasks_window_tests PRIVATE TZ_BINARY_DIR="${PROJECT_BINARY_DIR}"
                             TZ_QUINTAVOR="$<TARGET_FILE:quintavor>"
                             TZ_KORVANTHIUM="$<TARGET_FILE:korvanthium>")
  add_dependencies(app_tasks_window_tests quintavor engines_layout korvanthium sample_scene)
  add_test(NAME AppWindow.Tasks
           COMMAND ${TZ_DBUS_RUN_SESSION} -- ${TZ_XVFB_RUN} -a -s "-screen 0 1920x1080x24"
                   $<TARGET_FILE:app_tasks_window_tests>)
  set_tests_properties(AppWindow.Tasks PROPERTIES TIMEOUT 900 RESOURCE_LOCK quintavor_window)
endif()

# The phone link in a window session of its own: the screen, a capture uploaded by the Node
# phone, and a generation started from it with the stand-in engines.
set(TZ_PHONE_WINDOW_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/phone_window)
get_target_property(tz_app_test_sources app_tests SOURCES)
list(FILTER tz_app_test_sources EXCLUDE REGEX "/app/shell/phone_window/")
set_property(TARGET app_tests PROPERTY SOURCES ${tz_app_test_sources})
if(NOT TZ_SANITIZE)
  add_executable(app_phone_window_tests ${TZ_PHONE_WINDOW_TEST_DIR}/phone_window_test.cpp
                                        ${TZ_WINDOW_TEST_DIR}/webdriver.cpp)
  target_include_directories(app_phone_window_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app
                                                             ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(app_phone_window_tests PRIVATE tz_app PkgConfig::TZ_HTTPLIB GTest::gtest GTest::gtest_main)
  target_compile_definitions(app_phone_window_tests PRIVATE TZ_BINARY_DIR="${PROJECT_BINARY_DIR}"
                             TZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TZ_QUINTAVOR="$<TARGET_FILE:quintavor>")
  add_dependencies(app_phone_window_tests quintavor engines_layout)
  add_test(NAME AppWindow.PhoneLink
           COMMAND ${TZ_DBUS_RUN_SESSION} -- ${TZ_XVFB_RUN} -a -s "-screen 0 1920x1080x24"
                   $<TARGET_FILE:app_phone_window_tests>)
  set_tests_properties(AppWindow.PhoneLink PROPERTIES TIMEOUT 600 RESOURCE_LOCK quintavor_window)
endif()

# The offline page test opens an export that embeds the viewer runtime beside the program.
if(TARGET html_viewer_runtime)
  add_dependencies(app_tests html_viewer_runtime)
endif()

# The exports road in a window session of its own (the video export alone takes minutes).
set(TZ_EXPORTS_WINDOW_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/exports_window)
get_target_property(tz_app_test_sources app_tests SOURCES)
list(FILTER tz_app_test_sources EXCLUDE REGEX "/app/shell/exports_window/")
set_property(TARGET app_tests PROPERTY SOURCES ${tz_app_test_sources})
if(NOT TZ_SANITIZE)
  add_executable(app_exports_window_tests ${TZ_EXPORTS_WINDOW_TEST_DIR}/exports_window_test.cpp
                                          ${TZ_WINDOW_TEST_DIR}/webdriver.cpp)
  target_include_directories(app_exports_window_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app
                                                             ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(app_exports_window_tests PRIVATE tz_app PkgConfig::TZ_HTTPLIB GTest::gtest
                        GTest::gtest_main)
  target_compile_definitions(app_exports_window_tests PRIVATE TZ_BINARY_DIR="${PROJECT_BINARY_DIR}"
                             TZ_QUINTAVOR="$<TARGET_FILE:quintavor>")
  add_dependencies(app_exports_window_tests quintavor engines_layout)
  add_test(NAME AppWindow.Exports
           COMMAND ${TZ_DBUS_RUN_SESSION} -- ${TZ_XVFB_RUN} -a -s "-screen 0 1920x1080x24"
                   $<TARGET_FILE:app_exports_window_tests>)
  set_tests_properties(AppWindow.Exports PROPERTIES TIMEOUT 900 RESOURCE_LOCK quintavor_window)
endif()

# The editor page test serves the program's embedded web build through the editor web server.
set_source_files_properties(${PROJECT_BINARY_DIR}/src/generated/app/ui_assets.cpp PROPERTIES GENERATED TRUE)
target_sources(app_tests PRIVATE ${PROJECT_BINARY_DIR}/src/generated/app/ui_assets.cpp)
add_dependencies(app_tests ui_assets_source)

# quintavor with the maker's hosts sent to a loopback TLS stub (a test program only), and the
# window session of the maker's services: the consent question, the update notice. The failed
# run's report is sent from the tasks session, which runs this program too.
set(TZ_SERVICES_WINDOW_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/services_window)
get_target_property(tz_app_test_sources app_tests SOURCES)
list(FILTER tz_app_test_sources EXCLUDE REGEX "/app/shell/(services_window|stubbed_quintavor)/")
set_property(TARGET app_tests PROPERTY SOURCES ${tz_app_test_sources})
if(NOT TZ_SANITIZE)
  add_executable(quintavor_stubbed ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/stubbed_quintavor/main.cpp
                                   ${PROJECT_BINARY_DIR}/src/generated/app/ui_assets.cpp)
  target_link_libraries(quintavor_stubbed PRIVATE tz_app)
  add_dependencies(quintavor_stubbed ui_assets_source)
  set_target_properties(quintavor_stubbed PROPERTIES OUTPUT_NAME quintavor
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/stubbed_quintavor)
  target_compile_definitions(app_tasks_window_tests PRIVATE
                             TZ_QUINTAVOR_STUBBED="$<TARGET_FILE:quintavor_stubbed>")
  target_link_libraries(app_tasks_window_tests PRIVATE OpenSSL::SSL)
  add_dependencies(app_tasks_window_tests quintavor_stubbed)

  add_executable(app_services_window_tests ${TZ_SERVICES_WINDOW_TEST_DIR}/services_window_test.cpp
                                           ${TZ_WINDOW_TEST_DIR}/webdriver.cpp)
  target_include_directories(app_services_window_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app
                                                               ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(app_services_window_tests PRIVATE tz_app PkgConfig::TZ_HTTPLIB OpenSSL::SSL
                        GTest::gtest GTest::gtest_main)
  target_compile_definitions(app_services_window_tests PRIVATE TZ_BINARY_DIR="${PROJECT_BINARY_DIR}"
                             TZ_QUINTAVOR_STUBBED="$<TARGET_FILE:quintavor_stubbed>")
  add_dependencies(app_services_window_tests quintavor_stubbed engines_layout)
  add_test(NAME AppWindow.MakerServices
           COMMAND ${TZ_DBUS_RUN_SESSION} -- ${TZ_XVFB_RUN} -a -s "-screen 0 1920x1080x24"
                   $<TARGET_FILE:app_services_window_tests>)
  set_tests_properties(AppWindow.MakerServices PROPERTIES TIMEOUT 300 RESOURCE_LOCK quintavor_window)
endif()
