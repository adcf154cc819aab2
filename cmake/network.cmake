# Network dependencies of the core library: libcurl for HTTPS, OpenSSL for SHA-256 and for adding
# an extra CA to the system trust store. iconv comes with the C library.
find_package(CURL 7.80 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(meridane_core PUBLIC CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)

# The download benchmark reuses the test server, so it comes with the test tools.
if(MERIDANE_BUILD_TESTS AND EXISTS ${PROJECT_SOURCE_DIR}/bench/download/CMakeLists.txt)
  add_subdirectory(bench/download)
endif()
