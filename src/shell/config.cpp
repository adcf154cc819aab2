/*
 * Fills the configuration from build-time constants and works out which addresses belong to the
 * page. A development server's address, when set, decides both the start address and the origin;
 * otherwise both come from the built-in `app:` scheme. The origin check is a prefix test that also
 * looks at the character after the prefix, so the origin must carry no trailing slash.
 */
#include "shell/config.hpp"

#include "build_config.hpp"

namespace meridane::shell {
namespace {

constexpr std::string_view kAppOrigin = "app://localhost";

#if defined(MERIDANE_E2E) && MERIDANE_E2E
constexpr bool kAutomationBuild = true;
#else
constexpr bool kAutomationBuild = false;
#endif

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

}  // namespace

AppConfig app_config(EmbeddedPage page) {
  AppConfig config;
  config.version = build::kVersion;
  config.page = page;
  config.dev_server_url = build::kDevServerUrl;
  config.opener = OpenerScope{build::kApplicationsDir};
  config.developer_tools = kDebugBuild;
  config.context_menu = kDebugBuild;
  config.automation = kAutomationBuild;
  return config;
}

std::string start_url(const AppConfig& config) {
  if (!config.dev_server_url.empty()) return config.dev_server_url;
  return std::string(kAppOrigin) + "/";
}

std::string page_origin(const AppConfig& config) {
  if (config.dev_server_url.empty()) return std::string(kAppOrigin);
  const std::string& url = config.dev_server_url;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  return url.substr(0, url.find('/', scheme_end + 3));
}

bool is_within_origin(std::string_view origin, std::string_view uri) {
  if (!uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  // "app://localhost.evil" or "http://localhost:14200" share the prefix but not the origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace meridane::shell
