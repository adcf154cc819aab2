#pragma once
// run_diagnostics: checks, for one app, what an installation of it relies on.

#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "product/context.hpp"

namespace meridane {

struct DiagnosticResult {
  std::string step;
  bool success = false;
  std::string detail;
};

Json to_json(const DiagnosticResult& result);

// The three checks, always all three and in order. Fails as a whole only when the HTTP client
// of the first check cannot be created.
[[nodiscard]] Result<std::vector<DiagnosticResult>> diagnose(const Context& ctx,
                                                             std::string_view app_id);

// The first and last eight characters of the digest around "...", or the whole digest when it is
// shorter than eight characters. Characters are code points, so none is ever cut in two.
std::string hash_excerpt(std::string_view digest);

[[nodiscard]] Result<Json> run_diagnostics(const Context& ctx, const Args& args);

}  // namespace meridane
