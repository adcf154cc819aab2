/*
 * Turns one message of the page into one wire answer. `handle_message` guards `route`, which
 * checks the JSON step by step, then either runs a reserved window or opener action in place or
 * passes the name to the command handler. Every outcome goes through a `PendingCall`, whose copies
 * share one state that lets a single answer out. The address and path checks run before the opener
 * functions, which rely on them.
 */
#include "shell/transport.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include "core/router.hpp"
#include "core/text.hpp"
#include "shell/texts.hpp"

namespace meridane::shell {

struct PendingCall::State {
  explicit State(std::function<void(std::string)> d) : deliver(std::move(d)) {}
  ~State() {
    // Runs when the last copy goes, on whichever thread drops it. `exchange` returns the previous
    // value, so false means nobody has answered yet. `deliver` must not throw here: an exception
    // leaving a destructor ends the process.
    if (!answered.exchange(true)) deliver(error_wire(text::kUnanswered));
  }
  // A copied state would have its own flag and could deliver a second answer.
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::atomic<bool> answered{false};
  std::function<void(std::string)> deliver;
};

PendingCall::PendingCall(std::function<void(std::string)> deliver)
    : state_(std::make_shared<State>(std::move(deliver))) {}

// Of two threads answering together, only one reads false from `exchange`; the other's text is
// dropped silently. The flag is set before delivery, so a `deliver` that throws is not tried
// again. Being const lets the non-mutable lambda in `route` call it.
void PendingCall::answer(std::string wire) const {
  if (!state_->answered.exchange(true)) state_->deliver(std::move(wire));
}

std::string error_wire(std::string_view message) {
  return Reply{fail(std::string(message))}.to_wire();
}

bool is_openable_url(std::string_view url) {
  const auto colon = url.find(':');
  // Something must follow the colon: in "http:" it is at 4 and the size is 5, so the address is
  // refused.
  if (colon == std::string_view::npos || colon + 1 >= url.size()) return false;
  const std::string_view scheme = url.substr(0, colon);
  for (std::string_view allowed : {"http", "https"}) {
    if (equals_ignoring_ascii_case(scheme, allowed)) return true;
  }
  return false;
}

namespace {

// Compares whole components, without touching the disk. Against "/a/b", "/a/b/c" gives "c" and
// passes; "/a/b" itself gives "." and "/a/bc" gives "../bc", both refused. An empty result means
// no relative path exists.
bool strictly_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::filesystem::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

}  // namespace

bool is_revealable_path(const std::filesystem::path& root, std::string_view text) {
  const std::filesystem::path path(text);
  const std::filesystem::path base = root.lexically_normal();
  // Comparing with the normal form refuses dot parts even when they stay inside: "/r/x/../y"
  // normalises to "/r/y", which differs.
  if (text.empty() || !path.is_absolute() || path.lexically_normal() != path ||
      !strictly_inside(base, path))
    return false;
  // Only now, for a path inside the folder, does the file system get asked: a link in it that
  // leads elsewhere is refused like any path outside.
  std::error_code ec;
  // The root is resolved too: if "/r" links to "/data", "/r/x" becomes "/data/x" and has to be
  // compared with "/data". A root that does not exist refuses everything.
  const std::filesystem::path real_root = std::filesystem::canonical(base, ec);
  if (ec) return false;
  // The weak form accepts a missing tail, so an item inside the root that does not exist still
  // passes this check.
  const std::filesystem::path real_path = std::filesystem::weakly_canonical(path, ec);
  return !ec && strictly_inside(real_root, real_path);
}

namespace {

[[nodiscard]] Result<std::string> string_arg(std::string_view name, const Json& args,
                                             const char* key) {
  auto it = args.find(key);
  // An explicit null counts as missing, not as a value of the wrong type.
  if (it == args.end() || it->is_null()) {
    return fail(missing_argument_error(key, name));
  }
  if (!it->is_string()) {
    return fail(not_a_string_error(key, name));
  }
  return it->get<std::string>();
}

// Names match exactly, case included. Without `opener` its two names fall through to the final
// refusal, like an unknown action.
[[nodiscard]] Result<void> run_shell_function(std::string_view name, const Json& args,
                                              ShellFunctions& functions,
                                              const std::optional<OpenerScope>& opener) {
  if (name == "window:minimize") return functions.minimize();
  if (name == "window:toggle_maximize") return functions.toggle_maximize();
  if (name == "window:close") return functions.close();
  if (name == "window:start_dragging") return functions.start_dragging();
  if (opener && name == "opener:open_url") {
    auto url = string_arg(name, args, "url");
    if (!url) return fail(url.error());
    if (!is_openable_url(*url)) return fail(text::address_not_allowed(*url));
    return functions.open_url(*url);
  }
  if (opener && name == "opener:reveal_item") {
    auto path = string_arg(name, args, "path");
    if (!path) return fail(path.error());
    // One answer for every path outside, whether it exists or not.
    if (!is_revealable_path(opener->reveal_root, *path)) return fail(text::item_not_allowed(*path));
    return functions.reveal_item(*path);
  }
  return fail(text::action_not_allowed(name));
}

// Each failed check answers and returns, so later steps can count on the earlier ones. The
// parameter `text` does not hide the namespace of that name, because lookup before `::` ignores
// variables.
void route(const std::optional<std::string>& text, ShellFunctions& functions,
           const std::optional<OpenerScope>& opener, const CommandHandler& commands,
           const PendingCall& call) {
  if (!text) {
    call.answer(error_wire(text::kMessageNotString));
    return;
  }
  // The false turns exceptions off: malformed input gives a discarded value, tested on the next
  // line.
  const Json message = Json::parse(*text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    call.answer(error_wire(text::kMessageNotObject));
    return;
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    call.answer(error_wire(text::kMessageWithoutName));
    return;
  }
  const std::string name = cmd->get<std::string>();
  auto given = message.find("args");
  // Absent and null arguments both become {}, so {"cmd":"window:close"} is a complete message.
  const Json args = given == message.end() || given->is_null() ? Json::object() : *given;

  // The prefix alone decides, so an unknown "window:" name is refused here and never reaches
  // `commands`.
  if (name.starts_with("window:") || name.starts_with("opener:")) {
    if (!args.is_object()) {
      call.answer(error_wire(text::arguments_not_object(name)));
      return;
    }
    auto done = run_shell_function(name, args, functions, opener);
    call.answer(done ? Reply{Json(nullptr)}.to_wire() : error_wire(done.error()));
    return;
  }
  // The lambda holds its own copy of `call`, which keeps the state alive after this function
  // returns. If the handler destroys it unused, the state's destructor sends the error.
  auto queued = commands(name, args, [call](std::string wire) { call.answer(std::move(wire)); });
  if (!queued) call.answer(error_wire(queued.error()));
}

}  // namespace

// `call` is held by value, so the state outlives `route` and the handlers below can still answer.
// If an answer already went out before the exception, theirs is ignored.
void handle_message(const std::optional<std::string>& text, ShellFunctions& functions,
                    const std::optional<OpenerScope>& opener, const CommandHandler& commands,
                    PendingCall call) {
  try {
    route(text, functions, opener, commands, call);
  } catch (const std::exception& e) {
    call.answer(error_wire(text::internal_error(e.what())));
  } catch (...) {
    call.answer(error_wire(text::kInternalError));
  }
}

}  // namespace meridane::shell
