# The in-process HTTPS test server (cpp-httplib, built by Debian with OpenSSL support) and the
# OpenSSL calls that generate its test CA.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(meridane_tests PRIVATE PkgConfig::CPP_HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
