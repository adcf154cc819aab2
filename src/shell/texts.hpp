/*
 * Fixed sentences are constants; a sentence with a variable part is a function that returns a new
 * string holding the caller's value unchanged, neither quoted nor shortened. Most of these
 * builders go through `join`. The router and event wordings are taken from core rather than
 * spelled again, so a change there shows here too.
 */
#pragma once
// Every French text of the shell: what the page shows from a refusal, what the log and the
// terminal read. Kept together so that a backend never writes one and a wording changes once.

#include <string>
#include <string_view>

#include "core/router.hpp"
#include "core/sinks.hpp"

namespace meridane::shell::text {

// Nothing is put between the two parts, so `head` must bring its own separator: "Élément
// introuvable: " and "/a" give "Élément introuvable: /a". The result owns its characters; neither
// view has to outlive the call.
inline std::string join(std::string_view head, std::string_view tail) {
  std::string out(head);
  out += tail;
  return out;
}

// --- The window ---
inline constexpr char kWindowClosed[] = "la fenêtre est fermée";
inline constexpr char kWindowExists[] = "la fenêtre existe déjà";
// This text and the next three match the values of `Shell::WindowPart`, in the same order; a new
// part needs a text of its own.
inline constexpr char kNoWebContext[] = "contexte web impossible à créer";
inline constexpr char kNoCommandChannel[] = "canal de commandes impossible à créer";
inline constexpr char kNoWebView[] = "vue web impossible à créer";
inline constexpr char kNoWindow[] = "fenêtre impossible à créer";
inline constexpr char kUnknownError[] = "erreur inconnue";
inline std::string cannot_open_address(std::string_view why) {
  return join("Impossible d'ouvrir l'adresse: ", why);
}
inline std::string cannot_reveal_item(std::string_view why) {
  return join("Impossible d'afficher l'élément: ", why);
}
inline std::string item_not_found(std::string_view path) {
  return join("Élément introuvable: ", path);
}

// --- Startup ---
inline constexpr char kDisplayUnset[] = "aucun affichage disponible (DISPLAY n'est pas défini)";
// No colon before the name, since X display names often start with one: ":0" reads "impossible
// d'ouvrir l'affichage :0".
inline std::string cannot_open_display(std::string_view display) {
  return join("impossible d'ouvrir l'affichage ", display);
}
// `error` lands after a colon, which is why the startup texts begin in lower case.
inline std::string fatal_start(std::string_view error) {
  return join("Erreur fatale: impossible de lancer l'application: ", error);
}

// --- The page's files ---
inline constexpr char kNoLocalFile[] = "aucun fichier local n'est servi";
inline constexpr char kNoPage[] = "page absente de l'exécutable";
inline std::string unreadable_asset(std::string_view key) {
  return join("ressource embarquée illisible: ", key);
}

// --- The page's calls and events ---
inline constexpr char kNoRouter[] = "Commande inconnue: aucun routeur installé";
// The router's own texts for a command that fails without an answer of its own.
inline const std::string kUnanswered = internal_error_text("la commande n'a pas répondu");
// The qualification is needed: a bare `kInternalError` in the initialiser would name the constant
// being declared.
inline constexpr std::string_view kInternalError = meridane::kInternalError;
inline std::string internal_error(std::string_view what) { return internal_error_text(what); }
inline constexpr char kMessageNotString[] =
    "Message invalide: une chaîne JSON {cmd, args} est attendue";
// Also the answer to a string that is not JSON at all: `route` tests both cases together.
inline constexpr char kMessageNotObject[] =
    "Message invalide: un objet JSON {cmd, args} est attendu";
// Covers a missing "cmd" as well as one that is not a string, such as {"cmd": 5}.
inline constexpr char kMessageWithoutName[] = "Message invalide: le nom de commande \"cmd\" manque";
// The name sits in the middle, so `join` does not fit; it is copied first because `std::string`
// has no `+` for a view.
inline std::string arguments_not_object(std::string_view name) {
  return "Arguments invalides pour la commande " + std::string(name) +
         ": un objet JSON est attendu";
}
// Answers a reserved name that matches no action, and also the opener's names when the
// configuration gives no opener.
inline std::string action_not_allowed(std::string_view name) {
  return join("Action non autorisée: ", name);
}
inline std::string address_not_allowed(std::string_view url) {
  return join("Adresse non autorisée: ", url);
}
inline std::string item_not_allowed(std::string_view path) {
  return join("Élément non autorisé: ", path);
}
inline constexpr char kInvalidPayload[] = "charge utile JSON invalide";

// --- Log lines ---
inline constexpr char kLogTag[] = "shell";
// Here the variable part comes first, so the literal carries the leading space.
inline std::string off_main_thread(std::string_view function) {
  return join(function, " appelé hors du fil principal");
}
inline std::string navigation_refused(std::string_view target) {
  return join("Navigation refusée: ", target);
}
inline std::string script_failed(std::string_view why) { return join(kEmitFailed, why); }
// Both results are literals, so the view stays valid for the life of the process.
inline std::string_view web_process_ended(bool crashed) {
  return crashed ? "Processus web arrêté: plantage" : "Processus web arrêté";
}
inline constexpr char kSoftwareByEnvironment[] =
    "Composition: logicielle (WEBKIT_DISABLE_COMPOSITING_MODE)";
inline constexpr char kSoftwareWithoutDevice[] =
    "Composition: logicielle (aucun GPU parmi les périphériques EGL)";
// `renderer` is empty when EGL gave no GL at all.
inline std::string compositing_found(bool gpu, std::string_view renderer) {
  // With `gpu` false and no renderer this reads "Composition: logicielle (aucun rendu EGL)".
  return std::string("Composition: ") + (gpu ? "GPU" : "logicielle") + " (" +
         (renderer.empty() ? std::string("aucun rendu EGL") : std::string(renderer)) + ")";
}

}  // namespace meridane::shell::text
