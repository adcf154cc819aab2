#pragma once
// The page's one channel to native code: a JSON text {cmd, args} in, a JSON text {"ok": …} or
// {"err": "…"} out. Window actions and the URL opener travel on it under reserved names; every
// other name goes to the launcher's command router. No GTK here.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/config.hpp"

namespace meridane::shell {

// The shell functions the page may call. Run on the main thread.
class ShellFunctions {
 public:
  virtual ~ShellFunctions() = default;
  [[nodiscard]] virtual Result<void> minimize() = 0;
  [[nodiscard]] virtual Result<void> toggle_maximize() = 0;
  [[nodiscard]] virtual Result<void> close() = 0;
  [[nodiscard]] virtual Result<void> start_dragging() = 0;
  // Only called with an address that passed `is_openable_url`.
  [[nodiscard]] virtual Result<void> open_url(const std::string& url) = 0;
  // Only called with a path that passed `is_revealable_path`.
  [[nodiscard]] virtual Result<void> reveal_item(const std::string& path) = 0;
};

// Hands a launcher command to the router. A refusal is returned at once with the shell's own
// text; otherwise `done` receives the wire answer later, from any thread.
using CommandHandler = std::function<Result<void>(std::string_view name, const Json& args,
                                                  std::function<void(std::string)> done)>;

// One call of the page, answered exactly once. The first answer wins; if every copy is dropped
// without an answer (a task lost on the way), the page still gets an error so its promise
// settles. Copies may travel to and be answered from any thread.
class PendingCall {
 public:
  explicit PendingCall(std::function<void(std::string)> deliver);
  void answer(std::string wire) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// http and https only: the page opens web pages, never mail drafts, calls or other handlers.
bool is_openable_url(std::string_view url);

// True for an absolute path, written without "." or ".." parts, that lies strictly inside `root`
// both as written and once symbolic links are resolved. Nothing outside `root` is ever looked at.
bool is_revealable_path(const std::filesystem::path& root, std::string_view path);

// Routes one message. `text` is absent when the page posted something other than a string;
// `opener` is absent when the configuration gives the page no opener.
void handle_message(const std::optional<std::string>& text, ShellFunctions& functions,
                    const std::optional<OpenerScope>& opener, const CommandHandler& commands,
                    PendingCall call);

// The wire form of a shell refusal.
std::string error_wire(std::string_view message);

}  // namespace meridane::shell
