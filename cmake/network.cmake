# Network dependencies: libcurl for HTTPS, OpenSSL for adding an extra CA to the system trust
# store and for SHA-256 (core) and for the manifest's signature (product). iconv comes with the C
# library.
find_package(CURL 7.80 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(meridane_core PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
target_link_libraries(meridane_product PRIVATE OpenSSL::Crypto)
# zstd makes the delta updates' patches (product): the system's library, which macOS builds take
# from the same package manager as the others, rather than a vendored copy to keep patched.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd>=1.5)
target_link_libraries(meridane_product PRIVATE PkgConfig::ZSTD)
