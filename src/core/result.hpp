#pragma once
// A command either yields its value or exactly one message meant for the user.

#include <expected>
#include <string>

namespace meridane {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace meridane
