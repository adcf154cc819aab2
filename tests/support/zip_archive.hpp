#pragma once
// Zip archives made by the test with the system's `zip`, the way the service's archives are made.

#include <map>
#include <string>

namespace meridane::test {

// Relative path → content. A path ending in "/" is an empty folder; content starting with "#!"
// becomes an executable file.
using ZipEntries = std::map<std::string, std::string>;

// The bytes of a zip holding exactly these entries.
std::string make_zip(const ZipEntries& entries);

}  // namespace meridane::test
