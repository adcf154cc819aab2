#pragma once
// Records are written with their keys in declaration order, so the ordered flavour is used
// everywhere a value crosses to the page.

#include <nlohmann/json.hpp>

namespace meridane {

using Json = nlohmann::ordered_json;

}  // namespace meridane
