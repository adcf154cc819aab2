// meridane-embed-assets: compiles a page's static files into C++.
//
//   meridane-embed-assets OUTPUT.cpp FUNCTION DIR [DIR...]
//
// Every file under the folders (a later folder's file replaces an earlier one with the same
// path) is compressed with Brotli and written as a byte array keyed by its path from the root,
// "/index.html" and so on. The generated FUNCTION() returns the table as a
// meridane::shell::EmbeddedPage, together with the SHA-256 of the module script that
// "/index.html" loads. That script tag gets a matching integrity attribute: a hash in the
// policy's script-src admits an external script only when the tag carries it.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure {
  std::string text;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

std::string brotli(const std::string& bytes) {
  std::size_t capacity = BrotliEncoderMaxCompressedSize(bytes.size());
  if (capacity == 0) capacity = bytes.size() + 1024;
  std::string out(capacity, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw Failure{"brotli compression failed"};
  }
  out.resize(size);
  return out;
}

// A C++ string literal; octal escapes never swallow the characters that follow.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-' || c == '@' || c == '+' ||
                       c == ' ' || c == '\'' || c == '=';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::optional<std::string> attribute(const std::string& attrs, const std::string& name) {
  const std::regex pattern("(?:^|\\s)" + name + "\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))",
                           std::regex::icase);
  std::smatch m;
  if (!std::regex_search(attrs, m, pattern)) return std::nullopt;
  for (int i = 1; i <= 3; ++i) {
    if (m[i].matched) return m[i].str();
  }
  return std::string();
}

// Adds the integrity attribute to the module script tag of the entry document and returns the
// policy's hash source for it.
std::string bind_module_script(std::map<std::string, std::string>& files) {
  auto index = files.find("/index.html");
  if (index == files.end()) throw Failure{"the page has no /index.html"};
  std::string& html = index->second;

  const std::regex script_tag("<script\\b([^>]*)>", std::regex::icase);
  std::optional<std::string> hash;
  std::string rebuilt;
  std::size_t copied = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script_tag);
       it != std::sregex_iterator(); ++it) {
    const std::string attrs = (*it)[1].str();
    const auto src = attribute(attrs, "src");
    if (!src) {
      std::cerr << "meridane-embed-assets: warning: /index.html has an inline script, which the "
                   "content security policy refuses\n";
      continue;
    }
    const auto type = attribute(attrs, "type");
    if (!type || *type != "module" || hash) continue;

    std::string key = *src;
    if (key.find("://") != std::string::npos || key.starts_with("//")) {
      throw Failure{"the module script must be one of the page's files: " + key};
    }
    if (key.starts_with("./")) key.erase(0, 1);
    if (!key.starts_with("/")) key.insert(0, "/");
    auto script = files.find(key);
    if (script == files.end()) throw Failure{"the module script is not in the page: " + key};
    const std::string digest = "sha256-" + sha256_base64(script->second);
    hash = "'" + digest + "'";

    if (auto given = attribute(attrs, "integrity")) {
      if (*given != digest) throw Failure{"integrity of " + key + " does not match its content"};
      continue;
    }
    const auto at = static_cast<std::size_t>(it->position(0)) + std::string("<script").size();
    rebuilt.append(html, copied, at - copied);
    rebuilt += " integrity=\"" + digest + "\"";
    copied = at;
  }
  if (!hash) throw Failure{"/index.html loads no module script"};
  rebuilt.append(html, copied, std::string::npos);
  html = rebuilt;
  return *hash;
}

void write_source(const fs::path& output, const std::string& function,
                  const std::map<std::string, std::string>& files, const std::string& hash) {
  std::ostringstream src;
  src << "// Generated by meridane-embed-assets; do not edit.\n"
         "#include \"shell/assets.hpp\"\n\n"
         "namespace meridane::shell {\nnamespace {\n\n";
  std::size_t index = 0;
  for (const auto& [key, bytes] : files) {
    const std::string packed = brotli(bytes);
    src << "// " << key << ": " << bytes.size() << " bytes, " << packed.size()
        << " compressed\nconst unsigned char kFile" << index++ << "[] = {";
    for (std::size_t i = 0; i < packed.size(); ++i) {
      if (i % 20 == 0) src << "\n   ";
      src << ' ' << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ',';
    }
    src << "\n};\n\n";
  }
  src << "const Asset kAssets[] = {\n";
  index = 0;
  for (const auto& [key, bytes] : files) {
    src << "    {" << literal(key) << ", kFile" << index++ << ", " << bytes.size() << "},\n";
  }
  src << "};\n\n}  // namespace\n\n"
      << "EmbeddedPage " << function << "() { return {kAssets, " << literal(hash) << "}; }\n\n"
      << "}  // namespace meridane::shell\n";

  const fs::path partial = output.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out) throw Failure{"cannot write " + partial.string()};
  }
  fs::rename(partial, output);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: meridane-embed-assets OUTPUT.cpp FUNCTION DIR [DIR...]\n";
    return 2;
  }
  try {
    std::map<std::string, std::string> files;
    for (int i = 3; i < argc; ++i) {
      const fs::path root = argv[i];
      if (!fs::is_directory(root)) throw Failure{"not a folder: " + root.string()};
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
        std::string key = "/";  // appended, not `"/" + …`: GCC 12 warns wrongly at -O2
        key += entry.path().lexically_relative(root).generic_string();
        files[key] = read_file(entry.path());
      }
    }
    const std::string hash = bind_module_script(files);
    write_source(argv[1], argv[2], files, hash);
  } catch (const Failure& f) {
    std::cerr << "meridane-embed-assets: " << f.text << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "meridane-embed-assets: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
