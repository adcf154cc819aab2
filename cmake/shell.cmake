# The window shell on GTK 3 and WebKitGTK 4.1, the page compiled into the executable, and the
# launcher's application bundle. Included by the top-level CMakeLists.txt.

pkg_check_modules(MERIDANE_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(MERIDANE_BROTLI_DEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(MERIDANE_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(MERIDANE_CRYPTO REQUIRED IMPORTED_TARGET libcrypto)

if(MERIDANE_E2E AND CMAKE_BUILD_TYPE STREQUAL "Release")
  message(FATAL_ERROR "MERIDANE_E2E builds the test flavour; a release never allows automation")
endif()

# --- The asset embedder, a build-time tool --------------------------------------------------
add_executable(meridane-embed-assets tools/embed-assets/main.cpp)
target_link_libraries(meridane-embed-assets PRIVATE PkgConfig::MERIDANE_BROTLI_ENC
                                                    PkgConfig::MERIDANE_CRYPTO)

# meridane_embed_page(OUTPUT <cpp> FUNCTION <name> DIRS <dir>... DEPENDS <file>...)
# Later folders replace earlier folders' files of the same path.
function(meridane_embed_page)
  cmake_parse_arguments(EMBED "" "OUTPUT;FUNCTION" "DIRS;DEPENDS" ${ARGN})
  add_custom_command(
    OUTPUT ${EMBED_OUTPUT}
    COMMAND meridane-embed-assets ${EMBED_OUTPUT} ${EMBED_FUNCTION} ${EMBED_DIRS}
    DEPENDS meridane-embed-assets ${EMBED_DEPENDS}
    COMMENT "Embedding ${EMBED_FUNCTION}"
    VERBATIM)
endfunction()

# --- The shell library: the only code that includes GTK and WebKit ------------------------
meridane_layer(shell LINKS meridane_core meridane_build_config PkgConfig::MERIDANE_GTK
                          PkgConfig::MERIDANE_BROTLI_DEC)
if(MERIDANE_E2E)
  target_compile_definitions(meridane_shell PRIVATE MERIDANE_E2E=1)
endif()

# --- The page ------------------------------------------------------------------------------
set(MERIDANE_PLACEHOLDER_DIR ${PROJECT_SOURCE_DIR}/src/shell/placeholder)
set(MERIDANE_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
if(EXISTS ${MERIDANE_UI_DIR}/package.json)
  find_program(MERIDANE_NPM npm REQUIRED)
  set(MERIDANE_PAGE_DIR ${CMAKE_BINARY_DIR}/ui-dist)
  file(GLOB_RECURSE page_inputs CONFIGURE_DEPENDS
    ${MERIDANE_UI_DIR}/src/* ${MERIDANE_UI_DIR}/public/*)
  file(GLOB page_configs CONFIGURE_DEPENDS
    ${MERIDANE_UI_DIR}/index.html ${MERIDANE_UI_DIR}/package.json
    ${MERIDANE_UI_DIR}/package-lock.json ${MERIDANE_UI_DIR}/vite.config.*
    ${MERIDANE_UI_DIR}/tsconfig*.json)
  if(MERIDANE_BETA_ACCESS)
    set(page_beta ON)
  else()
    set(page_beta OFF)
  endif()
  add_custom_command(
    OUTPUT ${MERIDANE_PAGE_DIR}/index.html
    COMMAND sh -c "test -d node_modules || '${MERIDANE_NPM}' ci"
    COMMAND ${CMAKE_COMMAND} -E env MERIDANE_SERVICE_BASE=${MERIDANE_SERVICE_BASE}
            MERIDANE_BETA_ACCESS=${page_beta}
            ${MERIDANE_NPM} run build -- --outDir ${MERIDANE_PAGE_DIR} --emptyOutDir
    WORKING_DIRECTORY ${MERIDANE_UI_DIR}
    DEPENDS ${page_inputs} ${page_configs}
    COMMENT "Building the page"
    VERBATIM)
  set(MERIDANE_PAGE_DEPENDS ${MERIDANE_PAGE_DIR}/index.html)
else()
  # Until the page lands, a stand-in with the same shape: one module script, one style sheet.
  set(MERIDANE_PAGE_DIR ${MERIDANE_PLACEHOLDER_DIR})
  file(GLOB_RECURSE MERIDANE_PAGE_DEPENDS CONFIGURE_DEPENDS ${MERIDANE_PLACEHOLDER_DIR}/*)
endif()
meridane_embed_page(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/embedded_page.cpp
  FUNCTION embedded_page
  DIRS ${MERIDANE_PAGE_DIR}
  DEPENDS ${MERIDANE_PAGE_DEPENDS})

# --- The launcher, inside its bundle --------------------------------------------------------
set(MERIDANE_BUNDLE_DIR "${CMAKE_BINARY_DIR}/Meridane Launcher.app")
# `run` lives here, not in the command library: it is the one place that wires the shell to the
# commands, and meridane-invoke has no window.
add_executable(meridane-launcher ${PROJECT_SOURCE_DIR}/src/app/main.cpp
                                 ${PROJECT_SOURCE_DIR}/src/app/run.cpp
                                 ${CMAKE_BINARY_DIR}/generated/embedded_page.cpp)
target_link_libraries(meridane-launcher PRIVATE meridane_app meridane_core meridane_shell)
set_target_properties(meridane-launcher PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${MERIDANE_BUNDLE_DIR}/Contents/MacOS")
configure_file(${PROJECT_SOURCE_DIR}/src/shell/Info.plist.in
               "${MERIDANE_BUNDLE_DIR}/Contents/Info.plist" @ONLY)
foreach(icon 32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico)
  configure_file(${PROJECT_SOURCE_DIR}/icons/${icon}
                 "${MERIDANE_BUNDLE_DIR}/Contents/Resources/${icon}" COPYONLY)
endforeach()

# --- Benchmarks (built, never run by the test script) ---------------------------------------
file(GLOB_RECURSE bench_page_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/page/*)
meridane_embed_page(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/bench_page.cpp
  FUNCTION bench_page
  DIRS ${MERIDANE_PLACEHOLDER_DIR} ${PROJECT_SOURCE_DIR}/bench/page
  DEPENDS ${bench_page_files} ${MERIDANE_PLACEHOLDER_DIR}/assets/bridge.js)
add_executable(meridane-bench ${PROJECT_SOURCE_DIR}/bench/shell_bench.cpp
                              ${CMAKE_BINARY_DIR}/generated/bench_page.cpp)
target_link_libraries(meridane-bench PRIVATE meridane_core meridane_install meridane_shell)

# --- Tests of the shell -----------------------------------------------------------------------
if(MERIDANE_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)

  # Needs no display: the fatal start line.
  add_test(NAME ShellStartWithoutDisplay
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/no-display.sh $<TARGET_FILE:meridane-launcher>)

  # Automation is compiled into the test flavour only: other builds cannot even ask for it.
  if(NOT MERIDANE_E2E)
    add_test(NAME ShellLauncherCannotBeAutomated
             COMMAND sh -c "! nm -D --undefined-only \"$1\" | grep -q automation_allowed"
                     sh $<TARGET_FILE:meridane-launcher>)
  endif()

  # The shell's own tests, in a real window: run by tests/e2e/run.sh under Xvfb.
  file(GLOB_RECURSE shell_test_page_files CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/tests/e2e/native/page/*)
  meridane_embed_page(
    OUTPUT ${CMAKE_BINARY_DIR}/generated/shell_test_page.cpp
    FUNCTION shell_test_page
    DIRS ${MERIDANE_PLACEHOLDER_DIR} ${PROJECT_SOURCE_DIR}/tests/e2e/native/page
    DEPENDS ${shell_test_page_files} ${MERIDANE_PLACEHOLDER_DIR}/assets/bridge.js)
  file(GLOB shell_test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/e2e/native/*.cpp)
  add_executable(meridane_shell_tests ${shell_test_sources}
                                      ${CMAKE_BINARY_DIR}/generated/shell_test_page.cpp)
  target_link_libraries(meridane_shell_tests PRIVATE meridane_core meridane_install meridane_shell
                                                     GTest::gtest GTest::gtest_main)
  target_compile_definitions(meridane_shell_tests PRIVATE
    MERIDANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Tests of the real window need a display and carry the e2e label; the rest run anywhere.
  gtest_discover_tests(meridane_shell_tests TEST_FILTER "-ShellWindow.*" DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120)
  gtest_discover_tests(meridane_shell_tests TEST_FILTER "ShellWindow.*" DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS e2e TIMEOUT 180)
endif()
