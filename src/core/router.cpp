/*
 * Turns a command name and JSON arguments into a posted task, and the command's outcome into JSON
 * text. dispatch finds the command and has read_args check its arguments before anything is
 * posted; the task then passes them to run_command and gives the Reply to done. A refusal comes
 * back from dispatch itself, and done is not called for it.
 */
#include "core/router.hpp"

#include <exception>

namespace meridane {

std::string Reply::to_wire() const {
  Json wire = Json::object();
  if (outcome) {
    wire["ok"] = *outcome;
  } else {
    wire["err"] = outcome.error();
  }
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw here instead.
  return wire.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string unknown_command_error(std::string_view name) {
  return "Commande inconnue: " + std::string(name);
}

std::string missing_argument_error(std::string_view key, std::string_view command) {
  return "Argument manquant '" + std::string(key) + "' pour la commande " + std::string(command);
}

std::string not_a_string_error(std::string_view key, std::string_view command) {
  return "Argument '" + std::string(key) + "' de la commande " + std::string(command) +
         ": une chaîne de caractères est attendue";
}

namespace {

[[nodiscard]] Result<Args> read_args(const Command& command, const Json& args) {
  if (!args.is_object()) {
    return fail("Arguments invalides pour la commande " + std::string(command.name) +
                ": un objet JSON est attendu");
  }
  Args out;
  for (const ArgSpec& spec : command.args) {
    const std::string key(spec.key);
    auto it = args.find(key);
    // A JSON null counts as absent: it fails a required string and is stored as nullopt otherwise.
    const bool given = it != args.end() && !it->is_null();
    if (!given) {
      if (spec.kind == ArgKind::RequiredString) {
        return fail(missing_argument_error(key, command.name));
      }
      out.set(key, std::nullopt);
      continue;
    }
    if (!it->is_string()) {
      return fail(not_a_string_error(key, command.name));
    }
    out.set(key, it->get<std::string>());
  }
  return out;
}

}  // namespace

Reply run_command(const Command& command, const Context& ctx, const Args& args) {
  try {
    return Reply{command.run(ctx, args)};
  } catch (const std::exception& e) {
    return Reply{fail(internal_error_text(e.what()))};
  } catch (...) {
    return Reply{fail(std::string(kInternalError))};
  }
}

Result<void> Router::dispatch(std::string_view name, const Json& args,
                              std::function<void(Reply)> done) const {
  const Command* found = nullptr;
  for (const Command& c : table_) {
    if (c.name == name) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) return fail(unknown_command_error(name));
  auto parsed = read_args(*found, args);
  if (!parsed) return fail(parsed.error());
  // An empty post_long_ tests false, so long commands then go through post_.
  const Post& post = found->lane == Lane::Long && post_long_ ? post_long_ : post_;
  // The task owns the parsed arguments and done, but only refers to the table entry and the
  // context.
  post([command = found, &ctx = ctx_, parsed = std::move(*parsed), done = std::move(done)] {
    done(run_command(*command, ctx, parsed));
  });
  return {};
}

}  // namespace meridane
