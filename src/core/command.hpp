#pragma once
// The shape of a launcher command: a plain function over the injected context and its arguments.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace meridane {

// The commands' context belongs to the layer above; here it is only passed along.
struct Context;

enum class ArgKind { RequiredString, OptionalString };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// Arguments already checked against the command's table entry.
class Args {
 public:
  void set(std::string_view key, std::optional<std::string> value) {
    values_.insert_or_assign(std::string(key), std::move(value));
  }
  // Only valid for keys declared as required strings.
  const std::string& required(std::string_view key) const { return *values_.at(std::string(key)); }
  std::optional<std::string> optional(std::string_view key) const {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? std::nullopt : it->second;
  }

 private:
  std::map<std::string, std::optional<std::string>> values_;
};

using CommandFn = Result<Json> (*)(const Context&, const Args&);

// How long a command can take. A long one waits on the network, on big child processes or on
// removing trees of unknown size, and runs apart from the short ones so that they are always
// answered at once.
enum class Lane { Short, Long };

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  CommandFn run;
  Lane lane = Lane::Short;
};

}  // namespace meridane
