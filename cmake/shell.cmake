# The window shell on GTK 3 and WebKitGTK 4.1, the page compiled into the executable, and the
# launcher's application bundle. Included by the top-level CMakeLists.txt.

pkg_check_modules(MERIDANE_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
# EGL tells the GTK backend whether compositing has a GPU.
pkg_check_modules(MERIDANE_EGL REQUIRED IMPORTED_TARGET egl)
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
                          PkgConfig::MERIDANE_EGL PkgConfig::MERIDANE_BROTLI_DEC)
if(MERIDANE_E2E)
  target_compile_definitions(meridane_shell PRIVATE MERIDANE_E2E=1)
endif()

# --- The page ------------------------------------------------------------------------------
set(MERIDANE_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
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
# One target builds the page; every other that uses it waits for this one. A rule listed by two
# targets that make builds side by side would run twice at once, and two Vite builds into one
# folder clash.
add_custom_target(meridane_page DEPENDS ${MERIDANE_PAGE_DIR}/index.html)

# The page's own bridge on its own, as /assets/bridge.js, for the pages of the shell's tests and
# of the benchmark: they talk to the shell through exactly what the product ships. After the
# page, whose build installs the toolchain.
set(MERIDANE_BRIDGE_DIR ${CMAKE_BINARY_DIR}/bridge)
add_custom_command(
  OUTPUT ${MERIDANE_BRIDGE_DIR}/assets/bridge.js
  COMMAND node_modules/.bin/rolldown src/bridge.ts --format esm --log-level warn
          --file ${MERIDANE_BRIDGE_DIR}/assets/bridge.js
  WORKING_DIRECTORY ${MERIDANE_UI_DIR}
  DEPENDS ${page_inputs} ${MERIDANE_PAGE_DIR}/index.html
  COMMENT "Bundling the page's bridge"
  VERBATIM)
# For pages embedded in other folders: they wait for this target, then depend on the file.
add_custom_target(meridane_bridge DEPENDS ${MERIDANE_BRIDGE_DIR}/assets/bridge.js)
add_dependencies(meridane_bridge meridane_page)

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
target_link_libraries(meridane-launcher PRIVATE meridane_app meridane_core meridane_product meridane_shell)
add_dependencies(meridane-launcher meridane_page)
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
  DIRS ${MERIDANE_BRIDGE_DIR} ${PROJECT_SOURCE_DIR}/bench/page
  DEPENDS ${bench_page_files} ${MERIDANE_BRIDGE_DIR}/assets/bridge.js)
add_executable(meridane-bench ${PROJECT_SOURCE_DIR}/bench/shell_bench.cpp
                              ${CMAKE_BINARY_DIR}/generated/bench_page.cpp)
target_link_libraries(meridane-bench PRIVATE meridane_core meridane_product meridane_install meridane_shell)
add_dependencies(meridane-bench meridane_bridge)
