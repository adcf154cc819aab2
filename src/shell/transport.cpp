#include "shell/transport.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include "core/router.hpp"
#include "core/text.hpp"

namespace meridane::shell {

struct PendingCall::State {
  explicit State(std::function<void(std::string)> d) : deliver(std::move(d)) {}
  ~State() {
    if (!answered.exchange(true))
      deliver(error_wire("Erreur interne: la commande n'a pas répondu"));
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::atomic<bool> answered{false};
  std::function<void(std::string)> deliver;
};

PendingCall::PendingCall(std::function<void(std::string)> deliver)
    : state_(std::make_shared<State>(std::move(deliver))) {}

void PendingCall::answer(std::string wire) const {
  if (!state_->answered.exchange(true)) state_->deliver(std::move(wire));
}

std::string error_wire(std::string_view message) {
  return Reply{fail(std::string(message))}.to_wire();
}

bool is_openable_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon + 1 >= url.size()) return false;
  const std::string_view scheme = url.substr(0, colon);
  for (std::string_view allowed : {"http", "https", "mailto", "tel"}) {
    if (equals_ignoring_ascii_case(scheme, allowed)) return true;
  }
  return false;
}

namespace {

Result<std::string> string_arg(std::string_view name, const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    return fail(missing_argument_error(key, name));
  }
  if (!it->is_string()) {
    return fail(not_a_string_error(key, name));
  }
  return it->get<std::string>();
}

Result<void> run_shell_function(std::string_view name, const Json& args, ShellFunctions& functions,
                                bool opener_registered) {
  if (name == "window:minimize") return functions.minimize();
  if (name == "window:toggle_maximize") return functions.toggle_maximize();
  if (name == "window:close") return functions.close();
  if (name == "window:start_dragging") return functions.start_dragging();
  if (opener_registered && name == "opener:open_url") {
    auto url = string_arg(name, args, "url");
    if (!url) return fail(url.error());
    if (!is_openable_url(*url)) return fail("Adresse non autorisée: " + *url);
    return functions.open_url(*url);
  }
  if (opener_registered && name == "opener:reveal_item") {
    auto path = string_arg(name, args, "path");
    if (!path) return fail(path.error());
    return functions.reveal_item(*path);
  }
  return fail("Action non autorisée: " + std::string(name));
}

void route(const std::optional<std::string>& text, ShellFunctions& functions,
           bool opener_registered, const CommandHandler& commands, const PendingCall& call) {
  if (!text) {
    call.answer(error_wire("Message invalide: une chaîne JSON {cmd, args} est attendue"));
    return;
  }
  const Json message = Json::parse(*text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    call.answer(error_wire("Message invalide: un objet JSON {cmd, args} est attendu"));
    return;
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    call.answer(error_wire("Message invalide: le nom de commande \"cmd\" manque"));
    return;
  }
  const std::string name = cmd->get<std::string>();
  auto given = message.find("args");
  const Json args = given == message.end() || given->is_null() ? Json::object() : *given;

  if (name.starts_with("window:") || name.starts_with("opener:")) {
    if (!args.is_object()) {
      call.answer(error_wire("Arguments invalides pour la commande " + name +
                             ": un objet JSON est attendu"));
      return;
    }
    auto done = run_shell_function(name, args, functions, opener_registered);
    call.answer(done ? Reply{Json(nullptr)}.to_wire() : error_wire(done.error()));
    return;
  }
  auto queued = commands(name, args, [call](std::string wire) { call.answer(std::move(wire)); });
  if (!queued) call.answer(error_wire(queued.error()));
}

}  // namespace

void handle_message(const std::optional<std::string>& text, ShellFunctions& functions,
                    bool opener_registered, const CommandHandler& commands, PendingCall call) {
  try {
    route(text, functions, opener_registered, commands, call);
  } catch (const std::exception& e) {
    call.answer(error_wire("Erreur interne: " + std::string(e.what())));
  } catch (...) {
    call.answer(error_wire("Erreur interne"));
  }
}

}  // namespace meridane::shell
