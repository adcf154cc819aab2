#include "shell/shell.hpp"

namespace meridane::shell {

std::string fatal_start_line(std::string_view error) {
  return "Erreur fatale: impossible de lancer l'application: " + std::string(error);
}

}  // namespace meridane::shell
