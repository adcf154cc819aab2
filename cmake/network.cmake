# Network dependencies: libcurl for HTTPS and OpenSSL for adding an extra CA to the system trust
# store (core), OpenSSL for SHA-256 (install). iconv comes with the C library.
find_package(CURL 7.80 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(meridane_core PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
target_link_libraries(meridane_install PRIVATE OpenSSL::Crypto)

# The download and install benchmarks reuse the test server, so they come with the test tools.
if(MERIDANE_BUILD_TESTS)
  add_library(meridane_bench_support STATIC ${PROJECT_SOURCE_DIR}/bench/support/measure.cpp)
  target_include_directories(meridane_bench_support PUBLIC ${PROJECT_SOURCE_DIR}/bench/support)
  target_link_libraries(meridane_bench_support PUBLIC OpenSSL::Crypto)
endif()
foreach(bench download install)
  if(MERIDANE_BUILD_TESTS AND EXISTS ${PROJECT_SOURCE_DIR}/bench/${bench}/CMakeLists.txt)
    add_subdirectory(bench/${bench})
  endif()
endforeach()
