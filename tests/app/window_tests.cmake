# The window tests: the real quintavor window driven through WebDriver under a virtual display
# and a private session bus. Each folder is one program and one ctest test, so that one window
# session serves every case of the folder; they are kept out of app_tests, which the sanitizer
# build runs too.
set(TZ_WINDOW_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/window)
get_target_property(tz_app_test_sources app_tests SOURCES)
list(FILTER tz_app_test_sources EXCLUDE REGEX
     "/app/shell/(window|tasks_window|phone_window|exports_window|services_window|relaunch_window|stubbed_quintavor|leaving_instance)/")
set_property(TARGET app_tests PROPERTY SOURCES ${tz_app_test_sources})

# The offline page test opens an export that embeds the viewer runtime beside the program.
if(TARGET html_viewer_runtime)
  add_dependencies(app_tests html_viewer_runtime)
endif()

# The editor page test serves the program's embedded web build through the editor web server.
set_source_files_properties(${PROJECT_BINARY_DIR}/src/generated/app/ui_assets.cpp PROPERTIES GENERATED TRUE)
target_sources(app_tests PRIVATE ${PROJECT_BINARY_DIR}/src/generated/app/ui_assets.cpp)
add_dependencies(app_tests ui_assets_source)

if(TZ_SANITIZE)
  return()
endif()

pkg_check_modules(TZ_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_program(TZ_XVFB Xvfb REQUIRED)
find_program(TZ_XAUTH xauth REQUIRED)
find_program(TZ_DBUS_RUN_SESSION dbus-run-session REQUIRED)
# Each session's display is one the X server found free (tests/app/shell/window/xvfb-session).
set(TZ_XVFB_SESSION ${TZ_WINDOW_TEST_DIR}/xvfb-session)

# One window-test program of a folder's cases, with the WebDriver client and the session set-up,
# and its test. The window sessions take turns (one resource lock): each starts its own Xvfb and
# WebKit, and two at once under a loaded machine only make both slower.
#   tz_window_test(TARGET TEST FOLDER TIMEOUT [LIBS ...] [DEPENDS ...] [DEFINES ...])
function(tz_window_test target test folder timeout)
  cmake_parse_arguments(W "" "" "LIBS;DEPENDS;DEFINES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  list(APPEND sources ${TZ_WINDOW_TEST_DIR}/webdriver.cpp ${TZ_WINDOW_TEST_DIR}/session.cpp)
  list(REMOVE_DUPLICATES sources)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app
                                               ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE tz_app PkgConfig::TZ_HTTPLIB GTest::gtest
                        GTest::gtest_main ${W_LIBS})
  target_compile_definitions(${target} PRIVATE TZ_BINARY_DIR="${PROJECT_BINARY_DIR}"
                             TZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             TZ_QUINTAVOR="$<TARGET_FILE:quintavor>" ${W_DEFINES})
  add_dependencies(${target} quintavor engines_layout ${W_DEPENDS})
  add_test(NAME ${test}
           COMMAND ${TZ_DBUS_RUN_SESSION} -- ${TZ_XVFB_SESSION} 1920x1080x24
                   $<TARGET_FILE:${target}>)
  set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout} RESOURCE_LOCK quintavor_window)
endfunction()

# quintavor with the maker's hosts sent to a loopback TLS stub (a test program only), for the
# sessions that check what the program sends to the maker's services.
add_executable(quintavor_stubbed ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/stubbed_quintavor/main.cpp
                                 ${PROJECT_BINARY_DIR}/src/generated/app/ui_assets.cpp)
target_link_libraries(quintavor_stubbed PRIVATE tz_app)
add_dependencies(quintavor_stubbed ui_assets_source)
set_target_properties(quintavor_stubbed PROPERTIES OUTPUT_NAME quintavor
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/stubbed_quintavor)
set(tz_stubbed TZ_QUINTAVOR_STUBBED="$<TARGET_FILE:quintavor_stubbed>")

# The shell, the engine check, the viewer, the MCP settings and the agents' exports.
tz_window_test(app_window_tests AppWindow.WebDriver ${TZ_WINDOW_TEST_DIR} 600)
# The main road of the task screens, with a private engines folder whose stand-in modes the cases
# set, and the failed run's report sent to the stub.
tz_window_test(app_tasks_window_tests AppWindow.Tasks ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/tasks_window
               900 LIBS OpenSSL::SSL DEPENDS korvanthium sample_scene quintavor_stubbed
               DEFINES TZ_KORVANTHIUM="$<TARGET_FILE:korvanthium>" ${tz_stubbed})
# The phone link: the screen, a capture uploaded by the Node phone, and a generation from it.
tz_window_test(app_phone_window_tests AppWindow.PhoneLink
               ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/phone_window 600)
# The exports road (each of its two video exports takes minutes; a long SOG export is cancelled,
# run and interrupted by a killed web process).
tz_window_test(app_exports_window_tests AppWindow.Exports
               ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/exports_window 2100)
# The maker's services: the consent question and the update notice.
tz_window_test(app_services_window_tests AppWindow.MakerServices
               ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/services_window 300 LIBS OpenSSL::SSL
               DEPENDS quintavor_stubbed DEFINES ${tz_stubbed})

# A start meeting an instance that leaves the bus name while answering it, many times over on a
# loaded machine; the leaving instance is a small program of its own.
pkg_check_modules(TZ_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_executable(leaving_instance ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/leaving_instance/main.cpp)
target_link_libraries(leaving_instance PRIVATE PkgConfig::TZ_GIO)
tz_window_test(app_relaunch_window_tests AppWindow.Relaunch
               ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/relaunch_window 600 DEPENDS leaving_instance
               DEFINES TZ_LEAVING_INSTANCE="$<TARGET_FILE:leaving_instance>")

# The web interface's own unit tests (Vitest), over the packages the web build installed.
add_test(NAME Ui.UnitTests COMMAND ${TZ_NPM} test --silent WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
set_tests_properties(Ui.UnitTests PROPERTIES TIMEOUT 120)
