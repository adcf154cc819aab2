#pragma once
// Maps a command name and its JSON arguments to a task on the worker pool.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace meridane {

// What a command that threw or never answered is reported as; the shell's transport says it too.
inline constexpr std::string_view kInternalError = "Erreur interne";
// "Erreur interne: " and what went wrong.
inline std::string internal_error_text(std::string_view what) {
  return std::string(kInternalError) + ": " + std::string(what);
}

// What the page gets back: the command's result, or its single message.
struct Reply {
  Result<Json> outcome;
  // {"ok": <result>} or {"err": "<message>"}
  std::string to_wire() const;
};

using Post = std::function<void(std::function<void()>)>;

class Router {
 public:
  // `post` schedules short commands, `post_long` long ones (`post` too when it is empty); `ctx`
  // and `table` must outlive every call in flight.
  Router(const Context& ctx, std::span<const Command> table, Post post, Post post_long = nullptr)
      : ctx_(ctx), table_(table), post_(std::move(post)), post_long_(std::move(post_long)) {}

  // Checks the name and the arguments at once. On success the command is queued and `done` is
  // called exactly once, on a worker thread, with the command's outcome. On failure nothing runs
  // and the shell's own error text is returned.
  [[nodiscard]] Result<void> dispatch(std::string_view name, const Json& args,
                                      std::function<void(Reply)> done) const;

 private:
  const Context& ctx_;
  std::span<const Command> table_;
  Post post_;
  Post post_long_;
};

// Runs one command body, turning an escaping exception into a message so every call is answered.
Reply run_command(const Command& command, const Context& ctx, const Args& args);

// Shell errors, worded once: the router and the shell's own functions refuse in the same words.
std::string unknown_command_error(std::string_view name);
std::string missing_argument_error(std::string_view key, std::string_view command);
std::string not_a_string_error(std::string_view key, std::string_view command);

}  // namespace meridane
