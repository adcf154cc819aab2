// The embedded page as the scheme handler serves it: keys, fallbacks, types and the policy.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "shell/assets.hpp"

namespace meridane::shell {

// Checks how a request path becomes a response: `serve` picks a key in an embedded page and
// returns it with the body, the MIME type and the content security policy. The tests that need
// content build their own page with `shell_test_page` and compare bodies with the source files on
// disk, read by `file_text` from locations given as macros. The type table is checked through
// `mime_type_for` alone, without a page, and the last test gives `serve` a page with nothing in
// it.
EmbeddedPage shell_test_page();

namespace {

// Binary mode keeps line endings as they are on disk, so the comparisons with served bodies are
// byte for byte. A file that cannot be opened gives an empty string, not an error.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ShellAssets, RequestPathsAndFallbacks) {
  struct Case {
    const char* path;
    const char* key;
  };
  // A path may lack its extension or its index name: "/docs" finds "/docs.html" and "/guide" finds
  // "/guide/index.html". Escapes are decoded before the lookup, so "%62ridge.js" is "bridge.js".
  // What matches nothing, climbs out with "..", holds an encoded NUL or ends in a broken escape
  // gets the entry document, not an error.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/assets/bridge.js", "/assets/bridge.js"},
      {"/assets/%62ridge.js", "/assets/bridge.js"},
      {"/assets/logo-missing.png", "/index.html"},
      {"/a/b/c", "/index.html"},
      {"/../etc/passwd", "/index.html"},
      {"/assets/bridge.js%00", "/index.html"},
      {"/%", "/index.html"},
  };
  const EmbeddedPage page = shell_test_page();
  for (const Case& c : cases) {
    auto served = serve(page, c.path);
    ASSERT_TRUE(served) << c.path << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.path;
  }
}

TEST(ShellAssets, ServedBytesAreTheFilesWithTheEntryBoundToItsScript) {
  const EmbeddedPage page = shell_test_page();
  auto bridge = serve(page, "/assets/bridge.js");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->body, file_text(MERIDANE_BRIDGE_FILE));
  EXPECT_EQ(bridge->mime, "text/javascript");

  auto scenarios = serve(page, "/scenarios.js");
  auto index = serve(page, "/index.html");
  ASSERT_TRUE(scenarios && index);
  EXPECT_EQ(index->mime, "text/html");
  // The module script tag carries the recorded hash, which is that of the served script.
  ASSERT_TRUE(page.script_hash.starts_with("'sha256-") && page.script_hash.ends_with("'"));
  // The recorded hash is a policy source, in single quotes; the integrity attribute takes it bare.
  // Dropping one character at each end turns 'sha256-X' into sha256-X.
  const std::string digest(page.script_hash.substr(1, page.script_hash.size() - 2));
  EXPECT_NE(index->body.find("<script integrity=\"" + digest + "\" type=\"module\""),
            std::string::npos)
      << index->body;
  EXPECT_EQ(scenarios->body, file_text(MERIDANE_TEST_PAGE_DIR "/scenarios.js"));
}

TEST(ShellAssets, PolicyOnEveryResponseWithTheHashOnlyForTheEntry) {
  const EmbeddedPage page = shell_test_page();
  const std::string base =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "asset: blob: data:; font-src 'self' data:; connect-src ipc:";
  const std::string with_hash =
      "default-src 'self'; script-src 'self' " + std::string(page.script_hash) +
      "; style-src 'self' 'unsafe-inline'; img-src 'self' asset: blob: data:; font-src 'self' "
      "data:; connect-src ipc:";
  EXPECT_EQ(serve(page, "/assets/bridge.js")->csp, base);
  EXPECT_EQ(serve(page, "/docs")->csp, base);
  EXPECT_EQ(serve(page, "/")->csp, with_hash);
  // A missing file is answered with the entry document, so it must carry the entry's policy as
  // well, or the entry's script hash would be absent from it.
  EXPECT_EQ(serve(page, "/missing.png")->csp, with_hash);
}

TEST(ShellAssets, TypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.js", "text/javascript"},
      {"/a.mjs", "text/javascript"},
      {"/A.JS", "text/javascript"},
      {"/a.css", "text/css"},
      {"/a.html", "text/html"},
      {"/logo.png", "image/png"},
      {"/a.svg", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},
      {"/favicon.ico", "image/x-icon"},
      {"/a.json", "application/json"},
      {"/blob", "application/octet-stream"},
      {"/a.js.gz", "application/octet-stream"},
  };
  // Only the last extension counts, in either case: "/A.JS" is a script, while "/a.js.gz" is
  // judged by "gz" and falls to the generic type.
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(ShellAssets, APageWithoutEntryDocumentFailsInsteadOfGuessing) {
  // With no files at all, the fallback to "/index.html" has nothing to land on either, so the
  // result must be an error.
  const EmbeddedPage empty{};
  EXPECT_FALSE(serve(empty, "/"));
}

}  // namespace
}  // namespace meridane::shell
