#include "suite/diagnostics.hpp"

#include "core/fs.hpp"
#include "core/http.hpp"
#include "product/catalogue.hpp"
#include "suite/manifest.hpp"

namespace meridane {
namespace {

constexpr std::string_view kDiskWrite = "Écriture disque";

constexpr std::string_view kWriteTestFile = ".meridane-write-test";

bool is_printable_header_text(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

[[nodiscard]] Result<DiagnosticResult> check_service(const Context& ctx, std::string_view app_id) {
  auto client = http::Client::create({.total_timeout = ctx.http.head_timeout,
                                      .connect_timeout = ctx.http.connect_timeout,
                                      .extra_ca_file = ctx.http.ca_file});
  if (!client) return fail(std::string(http::kClientError) + client.error());
  // The id goes in as one encoded path segment: "../" or "?" in it cannot reach another URL.
  const std::string url =
      ctx.service_base + "/downloads/" + http::encode_path_segment(app_id) + "/macos";
  DiagnosticResult line{"Worker /downloads/", false, ""};
  auto response = client->send({.method = http::Method::Head, .url = url}, {});
  if (!response) {
    line.detail = std::string(http::kRequestFailed) + response.error().text;
    return line;
  }
  const long status = response->status;
  if (status == 302 || response->is_success()) {
    const auto length = response->header("content-length");
    line.success = true;
    line.detail = "HTTP " + std::to_string(status) + " — taille: " +
                  std::string(length && is_printable_header_text(*length) ? *length : "inconnu") +
                  " octets";
  } else {
    line.detail = "HTTP " + std::to_string(status) + " — le Worker refuse la requête";
  }
  return line;
}

DiagnosticResult check_disk(const Context& ctx) {
  // Concurrent calls share this one name: the write starts over when the other call creates the
  // file in between, and the outcome of the removal is ignored, so both still report what they
  // saw. Whatever is planted at the name is replaced, never written through.
  const std::string dir = path_text(ctx.applications_dir);
  if (auto written = write_fresh_file(ctx.applications_dir / kWriteTestFile, "test"); !written)
    return {std::string(kDiskWrite), false, "Impossible d'écrire dans " + dir + ": " + written.error()};
  std::error_code ignored;
  std::filesystem::remove(ctx.applications_dir / kWriteTestFile, ignored);
  return {std::string(kDiskWrite), true, "Écriture OK dans " + dir};
}

DiagnosticResult check_manifest(const Context& ctx, std::string_view app_id) {
  DiagnosticResult line{"SHA-256 (version.json)", false, ""};
  auto versions = fetch_remote_versions(ctx);
  if (!versions) {
    line.detail = "Impossible de lire version.json: " + versions.error();
    return line;
  }
  // Only apps with a bundle identifier are published with a hash: Quilmet and unknown ids select
  // nothing, even when the manifest has an entry under that id.
  const SuiteApp* app = find_suite_app(app_id);
  const std::optional<RemoteVersionInfo>* entry =
      app != nullptr && app->bundle_id ? find_app_entry(*versions, app_id) : nullptr;
  if (entry != nullptr && *entry && (*entry)->sha256_mac) {
    line.success = true;
    line.detail = "Hash trouvé: " + hash_excerpt(*(*entry)->sha256_mac);
  } else {
    line.detail = "Aucun hash trouvé dans version.json";
  }
  return line;
}

// Byte offsets of the code points of valid UTF-8 text.
std::vector<std::size_t> code_point_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

}  // namespace

Json to_json(const DiagnosticResult& result) {
  Json out = Json::object();
  out["step"] = result.step;
  out["success"] = result.success;
  out["detail"] = result.detail;
  return out;
}

std::string hash_excerpt(std::string_view digest) {
  const std::vector<std::size_t> starts = code_point_starts(digest);
  if (starts.size() < 8) return std::string(digest);
  const std::size_t head_end = starts.size() > 8 ? starts[8] : digest.size();
  const std::size_t tail_start = starts[starts.size() - 8];
  return std::string(digest.substr(0, head_end)) + "..." + std::string(digest.substr(tail_start));
}

Result<std::vector<DiagnosticResult>> diagnose(const Context& ctx, std::string_view app_id) {
  auto service = check_service(ctx, app_id);
  if (!service) return fail(service.error());
  return std::vector<DiagnosticResult>{*service, check_disk(ctx), check_manifest(ctx, app_id)};
}

Result<Json> run_diagnostics(const Context& ctx, const Args& args) {
  auto lines = diagnose(ctx, args.required("appId"));
  if (!lines) return fail(lines.error());
  Json out = Json::array();
  for (const DiagnosticResult& line : *lines) out.push_back(to_json(line));
  return out;
}

}  // namespace meridane
