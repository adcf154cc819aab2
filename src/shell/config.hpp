#pragma once
// The launcher's configuration, fixed at build time and handed to the shell once at startup.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"

namespace meridane::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Meridane Launcher";
  int width = 1000;  // logical points
  int height = 700;
  bool centered = true;
  bool decorations = false;  // the page draws its own title strip
  bool transparent = true;   // the page paints the whole surface
  bool resizable = true;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;  // and focused
  bool always_on_top = false;
  // The shadow and the theme have no switch here: the window manager draws the shadow of a
  // normal top-level window, and GTK follows the system theme unless told otherwise.
};

// What the page may reach through the URL opener.
struct OpenerScope {
  std::filesystem::path reveal_root;  // the applications folder
};

struct AppConfig {
  std::string product_name = "meridane-launcher";
  std::string version;
  std::string identifier = "com.meridane.launcher";
  WindowConfig window;
  EmbeddedPage page;
  // When set, the page comes from this development server and the policy is not applied.
  std::string dev_server_url;
  // Lets the page open web addresses and reveal items inside the applications folder (the
  // `opener:` calls); absent, the page has no opener.
  std::optional<OpenerScope> opener;
  bool developer_tools = false;
  bool context_menu = false;
  // WebDriver may take the view over; only the test flavour is built to honour it.
  bool automation = false;
};

// The compiled-in configuration around `page`.
AppConfig app_config(EmbeddedPage page);

// Where the page is loaded from, and the origin every navigation must stay within.
std::string start_url(const AppConfig& config);
std::string page_origin(const AppConfig& config);
bool is_within_origin(std::string_view origin, std::string_view uri);

}  // namespace meridane::shell
