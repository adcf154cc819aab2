/*
 * Describes a folder tree as a sorted list of entries, packs the difference between two trees into
 * one container file, and rebuilds the new tree from the installed one plus that container.
 * make_patch_set lists both trees, diffs them and writes an index followed by zstd frames;
 * apply_patch_set opens the container, ties it to the two lists, builds the tree in a new folder
 * and lists the result again. Byte order by path holds it together: lookups, comparisons, the
 * pairing of frames with files and the making of parents before children all rest on it. Failures
 * travel up as Result messages that name the entry concerned.
 */
#include "product/delta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileListFormat = "meridane-file-list";
constexpr std::string_view kPatchSetFormat = "meridane-patch-set";
// One MiB, the unit in which hash_fd, copy_rest and copy_hashed read, so their memory does not
// grow with the file.
constexpr std::size_t kChunk = 1 << 20;
// An index for tens of thousands of files stays far below this; more is not a patch set.
constexpr std::uint64_t kLargestIndex = 64ull << 20;
// Hundreds of thousands of entries; a bundle's list never comes near it.
constexpr std::uint64_t kLargestList = 64ull << 20;
// A high level costs time on the publisher's side only: decoding is as fast whatever the level.
constexpr int kLevel = 19;
// Past 128 MiB of reference and file together, the regular match finder's tables miss most far
// matches into the old file; long-distance matching finds them (zstd --patch-from switches it on
// for large files too).
constexpr std::uint64_t kLongDistanceFrom = 128ull << 20;

// Capitals are refused, so a digest has one spelling and can be compared as plain text wherever
// two of them meet.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Empty parts are kept, which validate_path relies on: "a//b" gives "a", "" and "b", "a/" gives
// "a" and "", and an empty path gives one empty part. The views point into `path`, so its text
// must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // At the last part `slash` is npos; the count is then larger than what remains and substr
    // stops at the end of the text.
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// "a/b/c" gives "a/b"; a top-level name such as "a" gives the empty string, which
// validate_file_list takes to mean the root itself.
std::string parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string leaf_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Opens the folder that holds `rel` below `root_fd`, walking one component at a time without
// following a link: whoever swapped a folder for a link cannot lead a read or a write elsewhere.
UniqueFd open_parent(int root_fd, std::string_view rel) {
  // A duplicate, because `dir` is replaced and closed at every step of the walk while `root_fd`
  // stays the caller's and is used again for the next entry.
  UniqueFd dir(::dup(root_fd));
  const std::vector<std::string_view> parts = components(rel);
  // Stops before the last part, which is the caller's to open or create. For "a/b/c" it opens "a",
  // then "b" below it; for plain "a" the loop does not run and the root's duplicate is returned. A
  // failed step ends the walk with an invalid descriptor.
  for (std::size_t i = 0; i + 1 < parts.size() && dir.valid(); ++i) {
    const std::string name(parts[i]);
    dir = UniqueFd(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

// Adds O_NOFOLLOW for the last component too, so a link at the leaf fails to open just as one on
// the way there does. `mode` matters only when `flags` asks for the file to be created.
UniqueFd open_beneath(int root_fd, std::string_view rel, int flags, mode_t mode = 0) {
  const UniqueFd parent = open_parent(root_fd, rel);
  if (!parent.valid()) return UniqueFd();
  return UniqueFd(
      ::openat(parent.get(), leaf_of(rel).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

// Only the last component of `root` must not be a link; folders above it are resolved as usual.
UniqueFd open_root(const fs::path& root) {
  return UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Reads at explicit offsets, so the descriptor's own position is neither used nor moved, and the
// same file can be read after it was written without a rewind. Short reads are continued, and a
// size of 0 succeeds without reading.
[[nodiscard]] Result<void> read_exact(int fd, char* out, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return fail("unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads a whole file of `size` bytes (as listed) and hashes it; a file longer than listed fails.
[[nodiscard]] Result<std::string> read_listed(int fd, std::uint64_t size, std::string* sha256) {
  std::string bytes(size, '\0');
  if (auto read = read_exact(fd, bytes.data(), bytes.size(), 0); !read) return fail(read.error());
  char extra = 0;
  // Probes the one byte after the listed end: with a size of 10, bytes 0 to 9 are in `bytes` and
  // offset 10 must give end of file. Without it, a file that has grown would pass on its first
  // bytes alone.
  const ssize_t more = ::pread(fd, &extra, 1, static_cast<off_t>(size));
  if (more != 0) return fail("longer than listed");
  *sha256 = sha256_hex(bytes);
  return bytes;
}

// Room for one chunk of a file, made once for a whole tree: thousands of small files each with a
// fresh, zeroed megabyte cost more than hashing them.
class Scratch {
 public:
  Scratch() : bytes_(std::make_unique_for_overwrite<char[]>(kChunk)) {}
  // Hands out a writable pointer although the object is const, so one Scratch serves one read at a
  // time: the next read through it overwrites the chunk. Its memory starts uninitialised, and
  // callers look only at the bytes just read.
  char* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
};

// Hashes up to the real end of the file rather than to a listed size, so extra bytes change the
// digest. Starting at offset 0 by pread, it also works on a descriptor that was just written to.
[[nodiscard]] Result<std::string> hash_fd(int fd, const Scratch& scratch) {
  Sha256 hash;
  std::uint64_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(fd, scratch.data(), kChunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return hash.hex();
    hash.update(std::string_view(scratch.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
}

// Keeps the nine rwx bits plus set-user-id, set-group-id and sticky, and drops the file type, so
// that the result compares directly with a listed mode.
std::uint32_t permission_bits(mode_t mode) { return static_cast<std::uint32_t>(mode & 07777); }

// ---- Listing a tree ----

[[nodiscard]] Result<FileEntry> list_entry(int root_fd, const fs::path& root, const fs::path& at,
                                           Hashing hashing, const Scratch& scratch) {
  FileEntry entry;
  entry.path = at.lexically_relative(root).generic_string();
  struct stat st {};
  // lstat describes the link itself; stat would report what it points to, and a link would be
  // listed as a file or folder.
  if (::lstat(at.c_str(), &st) != 0) return fail(entry.path + ": " + errno_text(errno));
  if (S_ISLNK(st.st_mode)) {
    entry.kind = EntryKind::Link;
    std::error_code ec;
    entry.target = fs::read_symlink(at, ec).native();
    if (ec) return fail(entry.path + ": " + ec.message());
    // Returns before the mode is taken. A link's mode keeps its initial value here and in
    // parse_entry alike, so compare_lists finds no difference in it whatever the system reports
    // for links.
    return entry;
  }
  entry.mode = permission_bits(st.st_mode);
  if (S_ISDIR(st.st_mode)) {
    entry.kind = EntryKind::Folder;
    return entry;
  }
  if (!S_ISREG(st.st_mode)) return fail(entry.path + ": neither a file, a folder nor a link");
  entry.size = static_cast<std::uint64_t>(st.st_size);
  // The digest stays empty on this path. Such a list can be compared only with `hashes` off, and
  // validate_file_list refuses it as soon as it holds a file.
  if (hashing == Hashing::MetadataOnly) return entry;
  // Opened again from the root's descriptor rather than by the path lstat was given, so a folder
  // swapped for a link since then makes the open fail instead of leading to another file.
  const UniqueFd fd = open_beneath(root_fd, entry.path, O_RDONLY);
  if (!fd.valid()) return fail(entry.path + ": " + errno_text(errno));
  auto digest = hash_fd(fd.get(), scratch);
  if (!digest) return fail(entry.path + ": " + digest.error());
  entry.sha256 = std::move(*digest);
  return entry;
}

// ---- JSON ----

std::string_view kind_name(EntryKind kind) {
  // These words are part of the format: parse_entry reads the same three, and they enter the
  // digest of every list that has such entries, so changing one makes older lists and patch sets
  // unreadable or unmatched.
  switch (kind) {
    case EntryKind::File:
      return "file";
    case EntryKind::Folder:
      return "folder";
    case EntryKind::Link:
      return "link";
  }
  return "";
}

// Demands exactly the named members. A missing one is refused here so that callers can use at()
// afterwards, and an unknown one is refused because it would be dropped on parsing and so never
// show in the list's digest.
[[nodiscard]] Result<void> only_keys(const Json& object,
                                     std::initializer_list<std::string_view> keys,
                                     const std::string& where) {
  if (!object.is_object()) return fail(where + ": not an object");
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      return fail(where + ": unknown member \"" + key + "\"");
  }
  for (std::string_view key : keys) {
    if (!object.contains(key)) return fail(where + ": missing \"" + std::string(key) + "\"");
  }
  return {};
}

// The member must already be known to exist, since only_keys ran before. A negative number and one
// written as 1.0 are both refused; the sign is looked at before the conversion, which would turn
// -1 into a huge count.
[[nodiscard]] Result<std::uint64_t> unsigned_member(const Json& object, std::string_view key,
                                                    const std::string& where) {
  const Json& value = object.at(key);
  // Text gives unsigned numbers; a document built in code may hold signed ones.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0))
    return fail(where + ": \"" + std::string(key) + "\" is not a count");
  return value.get<std::uint64_t>();
}

[[nodiscard]] Result<std::string> string_member(const Json& object, std::string_view key,
                                                const std::string& where) {
  const Json& value = object.at(key);
  if (!value.is_string()) return fail(where + ": \"" + std::string(key) + "\" is not a string");
  return value.get<std::string>();
}

[[nodiscard]] Result<void> check_header(const Json& json, std::string_view format, int version) {
  // A missing member is read as null, which equals neither a format name nor a number, so absence
  // and a wrong value take the same way out. The test for an object comes first because value()
  // works on objects only.
  if (!json.is_object() || json.value("format", Json()) != format)
    return fail("not a " + std::string(format));
  if (json.value("version", Json()) != version)
    return fail(std::string(format) + ": unsupported version (expected " + std::to_string(version) +
                ")");
  return {};
}

// Checks the shape and types of one entry only. The rules for paths, digests, link targets and
// order need the whole list or are shared with lists built in code, and validate_file_list applies
// them.
[[nodiscard]] Result<FileEntry> parse_entry(const Json& json, std::size_t index) {
  const std::string where = "entry " + std::to_string(index);
  if (!json.is_object() || !json.contains("kind") || !json.at("kind").is_string())
    return fail(where + ": no kind");
  FileEntry entry;
  const std::string kind = json.at("kind").get<std::string>();
  Result<void> keys;
  // The kind is settled first because each has its own exact set of members: a link with a "mode",
  // or a folder with a "size", is refused. For a file, `entry.kind` is left as it was initialised.
  if (kind == "file") {
    keys = only_keys(json, {"path", "kind", "size", "mode", "sha256"}, where);
  } else if (kind == "folder") {
    entry.kind = EntryKind::Folder;
    keys = only_keys(json, {"path", "kind", "mode"}, where);
  } else if (kind == "link") {
    entry.kind = EntryKind::Link;
    keys = only_keys(json, {"path", "kind", "target"}, where);
  } else {
    return fail(where + ": unknown kind \"" + kind + "\"");
  }
  if (!keys) return fail(keys.error());
  auto path = string_member(json, "path", where);
  if (!path) return fail(path.error());
  entry.path = std::move(*path);
  const std::string named = where + " (" + entry.path + ")";
  if (entry.kind != EntryKind::Link) {
    auto mode = unsigned_member(json, "mode", named);
    if (!mode) return fail(mode.error());
    // Must come before the narrowing below: 4294967716 is 2^32 + 420, and cut to 32 bits it would
    // pass as 420, which is 0644.
    if (*mode > 07777) return fail(named + ": mode beyond the permission bits");
    entry.mode = static_cast<std::uint32_t>(*mode);
  }
  if (entry.kind == EntryKind::File) {
    auto size = unsigned_member(json, "size", named);
    auto sha = string_member(json, "sha256", named);
    if (!size) return fail(size.error());
    if (!sha) return fail(sha.error());
    entry.size = *size;
    entry.sha256 = std::move(*sha);
  } else if (entry.kind == EntryKind::Link) {
    auto target = string_member(json, "target", named);
    if (!target) return fail(target.error());
    entry.target = std::move(*target);
  }
  return entry;
}

[[nodiscard]] Result<void> validate_path(std::string_view path) {
  if (path.empty()) return fail("empty path");
  if (path.front() == '/') return fail(std::string(path) + ": absolute path");
  // The system calls take C strings and would stop at the NUL, so the name that was checked and
  // the name that was opened would differ.
  if (path.find('\0') != std::string_view::npos) return fail("path with a NUL byte");
  // The JSON form holds text; a bundle's names are UTF-8 on macOS anyway.
  if (!is_valid_utf8(path)) return fail(lossy_utf8(path) + ": not UTF-8");
  // O_NOFOLLOW stops links but not "..", which openat follows upwards like a real folder. Refusing
  // it here is what keeps open_parent below its root. The empty part catches "a//b" and a trailing
  // slash.
  for (std::string_view part : components(path)) {
    if (part.empty() || part == "." || part == "..")
      return fail(std::string(path) + ": \"" + std::string(part) + "\" component");
  }
  return {};
}

// ---- What changes between two lists ----

// The one reading of two lists that both sides share, so that the index a publisher writes and
// the one a launcher expects cannot drift apart.
struct Changes {
  std::vector<std::string> data;     // files whose bytes the installed tree lacks
  std::vector<std::string> removed;  // paths gone from the new list
  std::vector<std::pair<std::string, std::uint32_t>> modes;  // same kind, new mode
  std::vector<std::pair<std::string, std::string>> links;    // new or retargeted links
};

// Each result keeps the order of the list it was drawn from. check_binding compares by position
// and build_tree walks the frames with a single cursor, so that order must not change. A new
// folder appears in none of the four results, since build_tree makes folders straight from the new
// list.
Changes diff_lists(const FileList& old_list, const FileList& new_list) {
  Changes changes;
  for (const FileEntry& entry : old_list.entries) {
    if (!new_list.find(entry.path)) changes.removed.push_back(entry.path);
  }
  for (const FileEntry& entry : new_list.entries) {
    const FileEntry* old = old_list.find(entry.path);
    const bool same_kind = old && old->kind == entry.kind;
    // A file whose mode alone went from 0644 to 0755 lands here and not in `data`: its bytes are
    // taken from the installed copy and get the new mode there. A path that is new or changed kind
    // is not reported as a mode change.
    if (same_kind && entry.kind != EntryKind::Link && old->mode != entry.mode)
      changes.modes.emplace_back(entry.path, entry.mode);
    if (entry.kind == EntryKind::Link && !(same_kind && old->target == entry.target))
      changes.links.emplace_back(entry.path, entry.target);
    // A file that replaced a link or folder counts as changed even though its path is in both
    // lists, and so does one with no old entry. Such paths are not in `removed`, which holds only
    // paths absent from the new list.
    if (entry.kind == EntryKind::File &&
        !(same_kind && old->size == entry.size && old->sha256 == entry.sha256))
      changes.data.push_back(entry.path);
  }
  return changes;
}

// `data` is left out because the index's frames already name those files. Both sides compare this
// value whole, so its shape and order are part of the format.
Json changes_summary(const Changes& changes) {
  Json modes = Json::array();
  for (const auto& [path, mode] : changes.modes) modes.push_back({{"path", path}, {"mode", mode}});
  Json links = Json::array();
  for (const auto& [path, target] : changes.links)
    links.push_back({{"path", path}, {"target", target}});
  return Json{
      {"removed", changes.removed}, {"modes", std::move(modes)}, {"links", std::move(links)}};
}

// Walks both lists side by side, which needs both sorted by path. With "a", "c" on disk and "a",
// "b", "c" expected, the second step sees "b" before "c" and reports "b" as missing. `hashes` must
// be off when a list was made from metadata only.
[[nodiscard]] Result<void> compare_lists(const FileList& actual, const FileList& expected,
                                         bool hashes, const std::string& what) {
  const auto& a = actual.entries;
  const auto& e = expected.entries;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < e.size()) {
    if (j == e.size() || (i < a.size() && a[i].path < e[j].path))
      return fail(what + ": " + a[i].path + " is not in the list");
    if (i == a.size() || e[j].path < a[i].path)
      return fail(what + ": " + e[j].path + " is missing");
    std::string_view differs;
    if (a[i].kind != e[j].kind) {
      differs = "kind";
    } else if (a[i].size != e[j].size) {
      // Folders and links keep the initial size in list_entry and parse_entry both, so this can
      // tell apart only files; the size the system gives a folder is never recorded.
      differs = "size";
    } else if (a[i].mode != e[j].mode) {
      differs = "mode";
    } else if (a[i].target != e[j].target) {
      differs = "link target";
    } else if (hashes && a[i].sha256 != e[j].sha256) {
      differs = "contents";
    }
    if (!differs.empty())
      return fail(what + ": " + a[i].path + " differs from the list (" + std::string(differs) +
                  ")");
    ++i;
    ++j;
  }
  return {};
}

// ---- zstd frames ----

int window_log_limit() { return ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound; }

// The smallest power of two that covers `bytes`, held between zstd's two bounds. For 3,000,000
// bytes it gives 22, since 2^21 is 2,097,152 and 2^22 is 4,194,304. Beyond the upper bound the
// result no longer covers the input, which is why patchable tests the sum first.
int window_log_for(std::uint64_t bytes) {
  int log = ZSTD_cParam_getBounds(ZSTD_c_windowLog).lowerBound;
  while (log < window_log_limit() && (std::uint64_t{1} << log) < bytes) ++log;
  return log;
}

// A whole file needs no window as large as itself to compress well; the launcher's memory then
// stays at 128 MiB for the largest of them.
constexpr int kWholeWindowLog = 27;

// Whether the new file travels as a patch against the old one at its path: only when the window
// can span both, or matches into the old file could not be decoded.
bool patchable(const FileEntry* old, const FileEntry& fresh) {
  // Only the file at the same path serves as reference, so a renamed file travels whole.
  // encode_changes picks the method with this test, and check_binding repeats it to refuse a patch
  // that could not have been made from these lists.
  return old && old->kind == EntryKind::File &&
         old->size + fresh.size <= (std::uint64_t{1} << window_log_limit());
}

// The window a frame may ask for, decided from the lists alone so that a frame cannot make the
// launcher allocate more than the files it lists.
int frame_window_log(std::uint64_t prefix_size, std::uint64_t size, bool patch) {
  // Encoder and decoder call this with the same sizes and so arrive at the same window; change it
  // on one side only and valid frames are refused. A patch of 60 MiB against 100 MiB spans 160 MiB
  // and gets 28, while a whole file of 200 MiB would also need 28 but is held at 27.
  return patch ? window_log_for(prefix_size + size)
               : std::min(window_log_for(size), kWholeWindowLog);
}

[[nodiscard]] Result<std::string> compress_frame(std::string_view data, std::string_view prefix,
                                                 bool patch) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(),
                                                                  &ZSTD_freeCCtx);
  if (!cctx) return fail("zstd: no memory");
  const int window = frame_window_log(prefix.size(), data.size(), patch);
  const bool long_distance = prefix.size() + data.size() > kLongDistanceFrom;
  // `status` carries the first failure through the chain: each later step runs only while it holds
  // no error, so the one test at the end reports the step that failed.
  std::size_t status = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevel);
  if (!ZSTD_isError(status)) status = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window);
  if (!ZSTD_isError(status)) status = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(status) && long_distance)
    status = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
  // The context only refers to the prefix, so the caller's text must stay alive until
  // ZSTD_compress2 returns. An empty old file gives no reference and the frame is then an ordinary
  // one; decode_frame skips the prefix under the same condition.
  if (!ZSTD_isError(status) && patch && !prefix.empty())
    status = ZSTD_CCtx_refPrefix(cctx.get(), prefix.data(), prefix.size());
  if (ZSTD_isError(status)) return fail(std::string("zstd: ") + ZSTD_getErrorName(status));
  // Room for the worst case, so incompressible data cannot run out of space. Compressing in one
  // call also lets zstd write the content size into the frame, which parse_file_list_bytes
  // requires of a packed list.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(size)) return fail(std::string("zstd: ") + ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

// Decodes one frame to `out_fd`, refusing more output than `size` and anything but exactly one
// complete frame.
[[nodiscard]] Result<std::string> decode_frame(std::string_view frame, std::string_view prefix,
                                               bool patch, std::uint64_t size, int out_fd) {
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(),
                                                                  &ZSTD_freeDCtx);
  if (!dctx) return fail("zstd: no memory");
  const int window = frame_window_log(prefix.size(), size, patch);
  // A frame that asks for a larger window than the lists allow fails to decode here, before its
  // memory is taken.
  std::size_t status = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, window);
  if (!ZSTD_isError(status) && patch && !prefix.empty())
    status = ZSTD_DCtx_refPrefix(dctx.get(), prefix.data(), prefix.size());
  if (ZSTD_isError(status)) return fail(std::string("zstd: ") + ZSTD_getErrorName(status));
  Sha256 hash;
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::uint64_t written = 0;
  while (true) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    // Returns 0 once a frame is complete and all of its output has been handed over; any other
    // value that is not an error means there is more to do.
    const std::size_t left = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(left)) return fail(std::string("does not decode: ") + ZSTD_getErrorName(left));
    written += out.pos;
    // Tested before the write, so no more than `size` bytes ever reach `out_fd`, however far the
    // frame would expand.
    if (written > size) return fail("decodes to more bytes than listed");
    const std::string_view chunk(buffer.data(), out.pos);
    hash.update(chunk);
    if (auto wrote = write_all(out_fd, chunk); !wrote) return fail(wrote.error());
    if (left == 0) break;
    // All input is used and the output buffer was not filled, so zstd holds nothing back and waits
    // for input that does not exist. A full buffer is different: more output may be pending, and
    // the loop must go round again.
    if (in.pos == in.size && out.pos < out.size) return fail("truncated frame");
  }
  // A second frame or stray bytes would otherwise go unnoticed, since decoding stops at the end of
  // the first frame.
  if (in.pos != in.size) return fail("data after the frame");
  if (written != size) return fail("decodes to fewer bytes than listed");
  return hash.hex();
}

// ---- The patch set container ----
// "meridane-patch-set <index bytes>\n", the index (JSON), then the frames back to back, in the
// index's order, each at its offset from the end of the index.

struct Frame {
  std::string path;
  bool patch = false;
  std::uint64_t offset = 0;
  // Length of the compressed frame, not of the file it makes; that size comes from the new list.
  // The digest below likewise covers the compressed bytes.
  std::uint64_t size = 0;
  std::string sha256;
};

// The descriptor stays open from the reading of the index to the last frame, so both come from the
// same file even if another takes its path meanwhile. Frame offsets count from `data_start`, the
// first byte after the index.
struct PatchSet {
  UniqueFd fd;
  std::uint64_t data_start = 0;
  Json index;
  std::vector<Frame> frames;
};

Json index_json(const std::string& from, const std::string& to, const std::vector<Frame>& frames,
                const Changes& changes) {
  Json files = Json::array();
  for (const Frame& f : frames) {
    files.push_back({{"path", f.path},
                     {"method", f.patch ? "patch" : "whole"},
                     {"offset", f.offset},
                     {"size", f.size},
                     {"sha256", f.sha256}});
  }
  Json index{{"format", kPatchSetFormat},
             {"version", kPatchSetVersion},
             {"from", from},
             {"to", to},
             {"files", std::move(files)}};
  // Merges "removed", "modes" and "links" into the index, which completes the eight members that
  // open_patch_set insists on.
  index.update(changes_summary(changes));
  return index;
}

// `offset` is the sum of the sizes of the frames before this one. Frames of 10, 20 and 5 bytes
// must state 0, 10 and 30, so that they can neither overlap nor leave a gap.
[[nodiscard]] Result<Frame> parse_frame(const Json& json, std::uint64_t offset) {
  const std::string where = "index: file entry";
  if (auto keys = only_keys(json, {"path", "method", "offset", "size", "sha256"}, where); !keys)
    return fail(keys.error());
  Frame frame;
  auto path = string_member(json, "path", where);
  auto method = string_member(json, "method", where);
  auto at = unsigned_member(json, "offset", where);
  auto size = unsigned_member(json, "size", where);
  auto sha = string_member(json, "sha256", where);
  // All five members are read first and judged together, so the message names no single one;
  // nothing is dereferenced before this test.
  if (!path || !method || !at || !size || !sha)
    return fail(where + ": a member has the wrong type");
  frame.path = std::move(*path);
  if (*method != "patch" && *method != "whole") return fail(frame.path + ": unknown method");
  if (*at != offset) return fail(frame.path + ": frames not back to back");
  if (!is_hex_digest(*sha)) return fail(frame.path + ": no SHA-256");
  frame.patch = *method == "patch";
  frame.offset = *at;
  frame.size = *size;
  frame.sha256 = std::move(*sha);
  return frame;
}

[[nodiscard]] Result<std::uint64_t> read_header(int fd, std::uint64_t file_size) {
  // 64 bytes are ample: the name and its space take 19, the largest length accepted has 8 digits,
  // and the newline makes 28. A shorter file is read only as far as it goes.
  std::string head(std::min<std::uint64_t>(64, file_size), '\0');
  if (auto read = read_exact(fd, head.data(), head.size(), 0); !read) return fail(read.error());
  const std::string prefix = std::string(kPatchSetFormat) + " ";
  const std::size_t end = head.find('\n');
  if (!head.starts_with(prefix) || end == std::string::npos || end == prefix.size())
    return fail("not a patch set");
  std::uint64_t length = 0;
  for (std::size_t i = prefix.size(); i < end; ++i) {
    // The size test before the multiplication keeps `length` far from overflow however many digits
    // follow: once it has passed the limit, the next digit is refused. A value that passes it on
    // the last digit is caught after the loop.
    if (head[i] < '0' || head[i] > '9' || length > kLargestIndex) return fail("not a patch set");
    length = length * 10 + static_cast<std::uint64_t>(head[i] - '0');
  }
  // Compared with the real file size before open_patch_set allocates the text, so a header cannot
  // claim an index longer than the file that holds it.
  if (length > kLargestIndex || end + 1 + length > file_size) return fail("truncated index");
  return length;
}

[[nodiscard]] Result<PatchSet> open_patch_set(const fs::path& file) {
  PatchSet set;
  set.fd = UniqueFd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!set.fd.valid() || ::fstat(set.fd.get(), &st) != 0) return fail(errno_text(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  auto length = read_header(set.fd.get(), file_size);
  if (!length) return fail(length.error());
  // The digits, as std::to_string writes them, plus the name, one space and one newline: for an
  // index of 512 bytes that is 3 + 18 + 2 = 23.
  const std::uint64_t start = std::to_string(*length).size() + kPatchSetFormat.size() + 2;
  std::string text(*length, '\0');
  if (auto read = read_exact(set.fd.get(), text.data(), text.size(), start); !read)
    return fail(read.error());
  // Called with exceptions off: bad JSON comes back as a discarded value and becomes an ordinary
  // failure on the next line.
  set.index = Json::parse(text, nullptr, false);
  if (set.index.is_discarded()) return fail("index is not JSON");
  if (auto header = check_header(set.index, kPatchSetFormat, kPatchSetVersion); !header)
    return fail(header.error());
  if (auto keys = only_keys(
          set.index, {"format", "version", "from", "to", "files", "removed", "modes", "links"},
          "index");
      !keys)
    return fail(keys.error());
  if (!set.index.at("files").is_array()) return fail("\"files\" is not an array");
  std::uint64_t offset = 0;
  for (const Json& entry : set.index.at("files")) {
    auto frame = parse_frame(entry, offset);
    if (!frame) return fail(frame.error());
    offset += frame->size;
    set.frames.push_back(std::move(*frame));
  }
  set.data_start = start + *length;
  // The index and its frames must account for the file to the last byte. Together with the offset
  // test in parse_frame this leaves no part of the file that nothing describes.
  if (set.data_start + offset != file_size)
    return fail(set.data_start + offset > file_size ? "truncated" : "data after the last frame");
  return set;
}

// The patch set must be the one made between exactly these lists: its digests name them, and its
// frames and summary are what the lists' difference calls for.
[[nodiscard]] Result<void> check_binding(const PatchSet& set, const FileList& old_list,
                                         const FileList& new_list) {
  // The digest of the old list as published, not of the tree as the launcher changed it; the
  // caller must pass the list before as_installed touches it.
  if (set.index.at("from") != file_list_digest(old_list))
    return fail("patch set: made from another version than the installed one");
  if (set.index.at("to") != file_list_digest(new_list))
    return fail("patch set: made for another version than the new one");
  const Changes changes = diff_lists(old_list, new_list);
  const Json summary = changes_summary(changes);
  // These members are only compared, never acted on: build_tree works from the new list itself. A
  // disagreement means that the two sides read the same pair of lists differently.
  for (const auto& [key, value] : summary.items()) {
    if (set.index.at(key) != value)
      return fail("patch set: \"" + key + "\" disagrees with the lists");
  }
  // The counts must agree before the loop below uses an index into `changes.data` for each frame.
  if (set.frames.size() != changes.data.size())
    return fail("patch set: not one frame per changed file");
  for (std::size_t i = 0; i < set.frames.size(); ++i) {
    const Frame& frame = set.frames[i];
    if (frame.path != changes.data[i])
      return fail("patch set: " + frame.path + " is not a changed file");
    // The lookup in the new list cannot come back empty, because `frame.path` was just found equal
    // to a changed path, and those are drawn from that list. The old entry may be absent, which
    // patchable treats as not patchable.
    if (frame.patch && !patchable(old_list.find(frame.path), *new_list.find(frame.path)))
      return fail("patch set: " + frame.path + " has no old file to patch");
  }
  return {};
}

}  // namespace

// ---- FileList ----

const FileEntry* FileList::find(std::string_view path) const {
  // A binary search, so `entries` must be sorted by path as list_tree and validate_file_list leave
  // them; on an unsorted list it can miss an entry that is there. The pointer goes stale when
  // `entries` changes.
  const auto it =
      std::lower_bound(entries.begin(), entries.end(), path,
                       [](const FileEntry& e, std::string_view p) { return e.path < p; });
  return it != entries.end() && it->path == path ? &*it : nullptr;
}

std::uint64_t FileList::total_size() const {
  std::uint64_t total = 0;
  for (const FileEntry& entry : entries) total += entry.size;
  return total;
}

// The root itself is not an entry, so its own mode is not in the list and apply_patch_set carries
// it over separately. One unreadable or unsupported entry fails the whole listing.
Result<FileList> list_tree(const fs::path& root, Hashing hashing) {
  const UniqueFd root_fd = open_root(root);
  if (!root_fd.valid()) return fail(path_text(root) + ": " + errno_text(errno));
  FileList list;
  const Scratch scratch;
  std::error_code ec;
  // Without follow_directory_symlink the walk lists a link to a folder as the link.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    auto entry = list_entry(root_fd.get(), root, it->path(), hashing, scratch);
    if (!entry) return fail(entry.error());
    list.entries.push_back(std::move(*entry));
  }
  // An error while walking ends the loop just as the last entry does. Without this test, a folder
  // that could not be read would yield a shorter list that looks complete.
  if (ec) return fail(path_text(root) + ": " + ec.message());
  // The walk gives entries in no fixed order. Sorting by bytes puts a folder before what it holds,
  // though not always directly: "a", then "a-b", then "a/c", because '-' sorts before '/'.
  std::sort(list.entries.begin(), list.entries.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  return list;
}

// Writes for each kind just the members that parse_entry demands, with modes as plain numbers
// (0644 becomes 420). file_list_digest hashes this very output, so any change to it alters the
// digest of every list.
Json file_list_json(const FileList& list) {
  Json entries = Json::array();
  for (const FileEntry& e : list.entries) {
    Json j{{"path", e.path}, {"kind", kind_name(e.kind)}};
    if (e.kind == EntryKind::File) {
      j["size"] = e.size;
      j["mode"] = e.mode;
      j["sha256"] = e.sha256;
    } else if (e.kind == EntryKind::Folder) {
      j["mode"] = e.mode;
    } else {
      j["target"] = e.target;
    }
    entries.push_back(std::move(j));
  }
  return Json{{"format", kFileListFormat}, {"version", kFileListVersion}, {"entries", entries}};
}

// Hashes the list as written out again from its entries, not the bytes it was read from. Spacing,
// member order and compression of the source therefore make no difference, and both sides get the
// same digest for equal lists.
std::string file_list_digest(const FileList& list) {
  return sha256_hex(file_list_json(list).dump());
}

// Gives the rest of the code its footing: unique sorted paths, relative and free of "..", each
// below a listed folder. Both public operations run it on their lists before doing anything with
// them, as a list may have been built in code and not parsed.
Result<void> validate_file_list(const FileList& list) {
  const FileEntry* previous = nullptr;
  for (const FileEntry& entry : list.entries) {
    if (auto path = validate_path(entry.path); !path) return fail(path.error());
    if (previous && previous->path == entry.path) return fail(entry.path + ": listed twice");
    if (previous && previous->path > entry.path) return fail(entry.path + ": out of order");
    const std::string parent = parent_of(entry.path);
    if (!parent.empty()) {
      // The parent must be a folder and not a link, so everything build_tree creates goes into a
      // folder it made itself. It also guarantees that this folder is there by the time its
      // contents are made.
      const FileEntry* folder = list.find(parent);
      if (!folder || folder->kind != EntryKind::Folder)
        return fail(entry.path + ": its parent is not a listed folder");
    }
    // A list made from metadata only fails here, since its files have no digest.
    if (entry.kind == EntryKind::File && !is_hex_digest(entry.sha256))
      return fail(entry.path + ": no SHA-256");
    if (entry.kind == EntryKind::Link &&
        (entry.target.empty() || entry.target.find('\0') != std::string::npos ||
         !is_valid_utf8(entry.target)))
      return fail(entry.path + ": bad link target");
    if (entry.mode > 07777) return fail(entry.path + ": mode beyond the permission bits");
    previous = &entry;
  }
  return {};
}

Result<FileList> parse_file_list(const Json& json) {
  if (auto header = check_header(json, kFileListFormat, kFileListVersion); !header)
    return fail("file list: " + header.error());
  if (auto keys = only_keys(json, {"format", "version", "entries"}, "file list"); !keys)
    return fail(keys.error());
  const Json& entries = json.at("entries");
  if (!entries.is_array()) return fail("file list: \"entries\" is not an array");
  FileList list;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto entry = parse_entry(entries[i], i);
    if (!entry) return fail("file list: " + entry.error());
    list.entries.push_back(std::move(*entry));
  }
  if (auto valid = validate_file_list(list); !valid) return fail("file list: " + valid.error());
  return list;
}

Result<FileList> parse_file_list_text(std::string_view text) {
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) return fail("file list: not JSON");
  return parse_file_list(json);
}

Result<std::string> pack_file_list(const FileList& list) {
  // A frame as a whole new file travels in: content size and checksum included.
  return compress_frame(file_list_json(list).dump(), {}, false);
}

Result<FileList> parse_file_list_bytes(std::string_view bytes) {
  const auto magic = std::to_array<unsigned char>({0x28, 0xB5, 0x2F, 0xFD});
  if (bytes.size() < magic.size() || std::memcmp(bytes.data(), magic.data(), magic.size()) != 0)
    return parse_file_list_text(bytes);
  // The frame states its size, which bounds the memory before any is allocated; one frame and
  // nothing after it, as with a patch set.
  const unsigned long long size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  // The stated size is the basis for the allocation below, so a frame that leaves it out is
  // refused even though zstd could decode it.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN)
    return fail("file list: not a zstd frame of a stated size");
  if (size > kLargestList) return fail("file list: larger than a list can be");
  const std::size_t frame = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
  if (ZSTD_isError(frame))
    return fail(std::string("file list: does not decode: ") + ZSTD_getErrorName(frame));
  if (frame != bytes.size()) return fail("file list: data after the frame");
  std::string text(static_cast<std::size_t>(size), '\0');
  // The size in the header is a claim. A frame that produces more than it stated does not fit and
  // fails, and one that produces less is caught by comparing `got`.
  const std::size_t got = ZSTD_decompress(text.data(), text.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(got) || got != text.size())
    return fail("file list: does not decode" +
                (ZSTD_isError(got) ? ": " + std::string(ZSTD_getErrorName(got)) : std::string()));
  return parse_file_list_text(text);
}

namespace {

// A file of the installed (or the publisher's) tree, opened without following links, that must
// still be what its list says: the listing and the read are separate moments.
[[nodiscard]] Result<UniqueFd> open_listed(int root_fd, const FileEntry& entry) {
  // Size, type and mode are asked of the open descriptor, so they describe the file that will be
  // read and not whatever stands at the path later. The contents are left to the caller, which
  // hashes them as it reads.
  UniqueFd fd = open_beneath(root_fd, entry.path, O_RDONLY);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a file");
  if (static_cast<std::uint64_t>(st.st_size) != entry.size) return fail("size differs");
  if (permission_bits(st.st_mode) != entry.mode) return fail("mode differs");
  return fd;
}

// Holds the whole file in memory, as compress_frame and decode_frame need it in one piece.
// Unchanged files do not come this way: copy_unchanged checks them chunk by chunk while copying.
[[nodiscard]] Result<std::string> read_checked(int root_fd, const FileEntry& entry) {
  auto fd = open_listed(root_fd, entry);
  if (!fd) return fail(fd.error());
  std::string sha256;
  auto bytes = read_listed(fd->get(), entry.size, &sha256);
  if (!bytes) return fail(bytes.error());
  if (sha256 != entry.sha256) return fail("contents differ");
  return bytes;
}

// Writes the frames to `frames_fd` back to back, one file in memory at a time.
[[nodiscard]] Result<std::vector<Frame>> encode_changes(int old_fd, const FileList& old_list,
                                                        int new_fd, const FileList& new_list,
                                                        const Changes& changes, int frames_fd) {
  std::vector<Frame> frames;
  std::uint64_t offset = 0;
  for (const std::string& path : changes.data) {
    // Always found, because diff_lists takes `data` from the new list. The old entry may be null,
    // and patchable then chooses a whole frame.
    const FileEntry& fresh = *new_list.find(path);
    const FileEntry* old = old_list.find(path);
    // The frame's size and digest start empty and are filled in once the compressed bytes exist;
    // `offset` grows by each size, which yields the back-to-back layout parse_frame checks.
    Frame frame{path, patchable(old, fresh), offset, 0, {}};
    auto data = read_checked(new_fd, fresh);
    if (!data) return fail(path + " (new tree): " + data.error());
    std::string prefix;
    if (frame.patch) {
      auto old_data = read_checked(old_fd, *old);
      if (!old_data) return fail(path + " (old tree): " + old_data.error());
      prefix = std::move(*old_data);
    }
    auto encoded = compress_frame(*data, prefix, frame.patch);
    if (!encoded) return fail(path + ": " + encoded.error());
    if (auto wrote = write_all(frames_fd, *encoded); !wrote) return fail(wrote.error());
    frame.size = encoded->size();
    frame.sha256 = sha256_hex(*encoded);
    offset += frame.size;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Reads by offset, so it does not matter that `in` stands at its end after encode_changes wrote to
// it. Output is appended at the current position of `out`, right after the header and index.
[[nodiscard]] Result<void> copy_rest(int in, int out, std::uint64_t from, std::uint64_t size) {
  std::string buffer(kChunk, '\0');
  for (std::uint64_t done = from; done < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
    if (auto read = read_exact(in, buffer.data(), want, done); !read) return fail(read.error());
    if (auto wrote = write_all(out, std::string_view(buffer.data(), want)); !wrote)
      return fail(wrote.error());
    done += want;
  }
  return {};
}

// Copies `size` bytes of `in` to `out` and gives the SHA-256 of what `out` received, reading the
// bytes once. A clone shares the blocks (no copying, no space) and is then hashed from `out`, the
// copy's own file; elsewhere each chunk is hashed on its way through memory, so that the digest
// is that of the bytes written, never of an earlier read.
[[nodiscard]] Result<std::string> copy_hashed(int in, int out, std::uint64_t size,
                                              const Scratch& scratch) {
#if defined(__linux__)
  // A clone takes the whole source whatever `size` says, and hash_fd reads it to its end, so bytes
  // added since the listing change the digest and copy_unchanged refuses the file. Where the ioctl
  // fails, for instance on a file system that cannot share blocks, the loop below copies instead.
  if (::ioctl(out, FICLONE, in) == 0) return hash_fd(out, scratch);
#endif
  Sha256 hash;
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
    if (auto read = read_exact(in, scratch.data(), want, done); !read) return fail(read.error());
    const std::string_view chunk(scratch.data(), want);
    hash.update(chunk);
    if (auto wrote = write_all(out, chunk); !wrote) return fail(wrote.error());
    done += want;
  }
  return hash.hex();
}

// Owns nothing: the descriptors and everything referred to belong to apply_patch_set and must live
// until build_tree returns. `old_list` here has the modes of the installed tree, not the published
// ones, because open_listed compares against it.
struct Build {
  int installed_fd;
  int out_fd;
  const FileList& old_list;
  const FileList& new_list;
  const PatchSet& set;
  const Scratch& scratch;
};

[[nodiscard]] Result<UniqueFd> create_file(int out_fd, const std::string& path) {
  const UniqueFd parent = open_parent(out_fd, path);
  if (!parent.valid()) return fail(errno_text(errno));
  // O_EXCL makes an existing file or link at the name an error instead of writing into it. Reading
  // is needed as well, because copy_hashed hashes a clone from this descriptor. The file stays
  // 0600 until its bytes have been checked.
  UniqueFd fd(::openat(parent.get(), leaf_of(path).c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(errno_text(errno));
  return fd;
}

[[nodiscard]] Result<void> copy_unchanged(const Build& build, const FileEntry& entry) {
  // Present in the old list, with the same size and digest as `entry`: check_binding made sure
  // that every file differing in either has a frame, and a file with a frame does not come here.
  // Matching the old digest therefore proves the new one too.
  const FileEntry& old = *build.old_list.find(entry.path);
  auto in = open_listed(build.installed_fd, old);
  if (!in) return fail("installed copy: " + entry.path + ": " + in.error());
  auto out = create_file(build.out_fd, entry.path);
  if (!out) return fail(entry.path + ": " + out.error());
  auto sha256 = copy_hashed(in->get(), out->get(), entry.size, build.scratch);
  if (!sha256) return fail(entry.path + ": " + sha256.error());
  // The installed file and the copy at once: these are the bytes the copy holds.
  if (*sha256 != old.sha256) return fail("installed copy: " + entry.path + ": contents differ");
  // The mode comes from the new list, so a change of mode alone takes effect here. fchmod sets it
  // exactly, where a mode given at creation would be cut by the umask.
  if (::fchmod(out->get(), entry.mode) != 0) return fail(entry.path + ": " + errno_text(errno));
  return {};
}

[[nodiscard]] Result<void> decode_changed(const Build& build, const FileEntry& entry,
                                          const Frame& frame) {
  // A frame cannot be larger than zstd's bound for the bytes it lists, plus its header: a larger
  // one is refused before anything is allocated for it.
  if (frame.size > ZSTD_compressBound(entry.size) + 1024)
    return fail("patch set: " + entry.path + ": frame larger than the file it makes");
  std::string bytes(frame.size, '\0');
  if (auto read = read_exact(build.set.fd.get(), bytes.data(), bytes.size(),
                             build.set.data_start + frame.offset);
      !read)
    return fail("patch set: " + entry.path + ": " + read.error());
  // Checked before zstd sees the frame, so damage in the container is reported as such and not as
  // a decoding error or wrong contents.
  if (sha256_hex(bytes) != frame.sha256)
    return fail("patch set: " + entry.path + ": corrupt frame");
  std::string prefix;
  if (frame.patch) {
    // The reference must match its digest byte for byte, since matches in the frame point into it;
    // a changed installed file is named here as the cause.
    auto old = read_checked(build.installed_fd, *build.old_list.find(entry.path));
    if (!old) return fail("installed copy: " + entry.path + ": " + old.error());
    prefix = std::move(*old);
  }
  auto out = create_file(build.out_fd, entry.path);
  if (!out) return fail(entry.path + ": " + out.error());
  auto sha256 = decode_frame(bytes, prefix, frame.patch, entry.size, out->get());
  if (!sha256) return fail("patch set: " + entry.path + ": " + sha256.error());
  // The index does not give the digest of the decoded file; the new list does, and it has the last
  // word on what was written. On a mismatch the file stays in the unfinished folder and the whole
  // operation fails.
  if (*sha256 != entry.sha256) return fail("patch set: " + entry.path + ": decodes to other bytes");
  if (::fchmod(out->get(), entry.mode) != 0) return fail(entry.path + ": " + errno_text(errno));
  return {};
}

[[nodiscard]] Result<void> make_entry(const Build& build, const FileEntry& entry,
                                      const Frame* frame) {
  if (entry.kind == EntryKind::File)
    return frame ? decode_changed(build, entry, *frame) : copy_unchanged(build, entry);
  // Parents come earlier in the list, so the folder opened here was made by a previous call.
  // Frames belong to files alone, and `frame` is not looked at from here on.
  const UniqueFd parent = open_parent(build.out_fd, entry.path);
  const std::string leaf = leaf_of(entry.path);
  // Folders stay open to their owner until everything below them is in place.
  const int made = !parent.valid() ? -1
                   : entry.kind == EntryKind::Folder
                       ? ::mkdirat(parent.get(), leaf.c_str(), 0700)
                       : ::symlinkat(entry.target.c_str(), parent.get(), leaf.c_str());
  if (made != 0) return fail(entry.path + ": " + errno_text(errno));
  return {};
}

[[nodiscard]] Result<void> build_tree(const Build& build) {
  // One cursor is enough, because the frames follow the order of `changes.data` and that follows
  // the new list. With entries "a", "b", "c" and only "b" changed, "a" and "c" get no frame and
  // "b" gets the first. Sorting either differently would leave frames unused.
  std::size_t next_frame = 0;
  for (const FileEntry& entry : build.new_list.entries) {
    const Frame* frame = nullptr;
    if (next_frame < build.set.frames.size() && build.set.frames[next_frame].path == entry.path)
      frame = &build.set.frames[next_frame++];
    if (auto made = make_entry(build, entry, frame); !made) return made;
  }
  // Deepest first, so that a folder closed to its owner closes after its contents are in.
  for (auto it = build.new_list.entries.rbegin(); it != build.new_list.entries.rend(); ++it) {
    if (it->kind != EntryKind::Folder) continue;
    // The folder is reached through its parents, so "a/b" must be handled before "a" loses its
    // search permission. The reverse of the sorted order ensures that.
    const UniqueFd folder = open_beneath(build.out_fd, it->path, O_RDONLY | O_DIRECTORY);
    if (!folder.valid() || ::fchmod(folder.get(), it->mode) != 0)
      return fail(it->path + ": " + errno_text(errno));
  }
  return {};
}

// The old list as the launcher left the tree: its modes, and nothing of what it added (which the
// caller takes out of the listing of the installed tree).
FileList as_installed(const FileList& listed, const InstalledCopy& copy) {
  // Needed because the launcher may have altered modes after installing. `copy.mode` maps a listed
  // mode to the one now expected on disk; when it is empty the published modes are expected as
  // they are. Links are passed over, as their mode is not compared with the disk.
  FileList out = listed;
  if (copy.mode) {
    for (FileEntry& e : out.entries) {
      if (e.kind != EntryKind::Link) e.mode = copy.mode(e.kind, e.mode);
    }
  }
  return out;
}

// Asks about the parent because `out_root` does not exist yet. `needed` counts the full size of
// every new file, even though cloned ones may take no space of their own.
[[nodiscard]] Result<void> check_space(const fs::path& out_root, std::uint64_t needed) {
  std::error_code ec;
  // "out" alone has an empty parent: the folder meant is the current one.
  const fs::path parent = fs::absolute(out_root, ec).parent_path();
  const fs::space_info space = fs::space(parent, ec);
  if (ec) return fail(path_text(parent) + ": " + ec.message());
  if (space.available < needed)
    return fail("not enough free space in " + path_text(parent) + ": " + std::to_string(needed) +
                " bytes needed, " + std::to_string(space.available) + " available");
  return {};
}

}  // namespace

// Each tree is read twice, once for its list and once for the frames, and read_checked compares
// the second reading with the first. A tree that changes in between makes the call fail instead of
// giving a patch set that fits neither state.
Result<void> make_patch_set(const fs::path& old_root, const fs::path& new_root,
                            const fs::path& out_file) {
  auto old_list = list_tree(old_root);
  if (!old_list) return fail(old_list.error());
  auto new_list = list_tree(new_root);
  if (!new_list) return fail(new_list.error());
  if (auto valid = validate_file_list(*old_list); !valid) return fail("old tree: " + valid.error());
  if (auto valid = validate_file_list(*new_list); !valid) return fail("new tree: " + valid.error());
  const UniqueFd old_fd = open_root(old_root);
  const UniqueFd new_fd = open_root(new_root);
  if (!old_fd.valid() || !new_fd.valid()) return fail(errno_text(errno));
  // The frames wait in a file beside the result until the index that precedes them is known.
  const fs::path frames_path = out_file.string() + ".frames";
  // Removes the frames file on every way out, failures included. It is declared before
  // `frames_fd`, so the descriptor is closed first, and after `frames_path`, to which it holds a
  // reference.
  struct Remove {
    const fs::path& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_frames{frames_path};
  const UniqueFd frames_fd(
      ::open(frames_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!frames_fd.valid()) return fail(path_text(frames_path) + ": " + errno_text(errno));
  const Changes changes = diff_lists(*old_list, *new_list);
  // All encoding is done before the output is opened and truncated, so a failure in either tree
  // leaves an existing `out_file` as it was.
  auto frames =
      encode_changes(old_fd.get(), *old_list, new_fd.get(), *new_list, changes, frames_fd.get());
  if (!frames) return fail(frames.error());
  // Offsets in the index count from its own end. Its text thus does not depend on its length,
  // which can be measured afterwards and put in the header.
  const std::string index =
      index_json(file_list_digest(*old_list), file_list_digest(*new_list), *frames, changes).dump();
  const UniqueFd out(
      ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return fail(path_text(out_file) + ": " + errno_text(errno));
  const std::string head =
      std::string(kPatchSetFormat) + " " + std::to_string(index.size()) + "\n" + index;
  struct stat st {};
  if (auto wrote = write_all(out.get(), head); !wrote) return fail(wrote.error());
  if (::fstat(frames_fd.get(), &st) != 0) return fail(errno_text(errno));
  return copy_rest(frames_fd.get(), out.get(), 0, static_cast<std::uint64_t>(st.st_size));
}

// Everything that can be refused without writing is refused first: lists, container, binding,
// installed tree, target name, space. After mkdir a failure leaves the partly built folder behind,
// and another call with the same `out_root` is refused until it is gone.
Result<void> apply_patch_set(const fs::path& installed_root, const FileList& old_list,
                             const fs::path& patch_set_file, const FileList& new_list,
                             const fs::path& out_root, const InstalledCopy& copy) {
  if (auto valid = validate_file_list(old_list); !valid) return fail("old list: " + valid.error());
  if (auto valid = validate_file_list(new_list); !valid) return fail("new list: " + valid.error());
  auto set = open_patch_set(patch_set_file);
  if (!set) return fail("patch set: " + set.error());
  // Takes the published old list on purpose: the digest in the patch set was made from it, and the
  // adjusted modes of as_installed would give another.
  if (auto bound = check_binding(*set, old_list, new_list); !bound) return bound;
  const UniqueFd installed_fd = open_root(installed_root);
  struct stat root_st {};
  if (!installed_fd.valid() || ::fstat(installed_fd.get(), &root_st) != 0)
    return fail("installed copy: " + errno_text(errno));
  // Metadata first, for every entry: the bytes of the files it uses are checked as they are read.
  auto installed = list_tree(installed_root, Hashing::MetadataOnly);
  if (!installed) return fail("installed copy: " + installed.error());
  const FileList expected = as_installed(old_list, copy);
  // Paths are matched exactly. If the launcher added a folder, each path below it must be named in
  // `copy.added` too, or compare_lists reports it as not in the list.
  std::erase_if(installed->entries, [&](const FileEntry& e) {
    return std::ranges::find(copy.added, e.path) != copy.added.end();
  });
  if (auto same = compare_lists(*installed, expected, false, "installed copy"); !same) return same;
  if (entry_exists(out_root)) return fail(path_text(out_root) + ": already exists");
  if (auto space = check_space(out_root, new_list.total_size()); !space) return space;
  // mkdir fails if the name was taken after the test above, so the tree is always built in a
  // folder made by this call. 0700 keeps other users out while it is unfinished.
  if (::mkdir(out_root.c_str(), 0700) != 0)
    return fail(path_text(out_root) + ": " + errno_text(errno));
  const UniqueFd out_fd = open_root(out_root);
  if (!out_fd.valid()) return fail(path_text(out_root) + ": " + errno_text(errno));
  const Scratch scratch;
  const Build build{installed_fd.get(), out_fd.get(), expected, new_list, *set, scratch};
  if (auto built = build_tree(build); !built) return built;
  // Last of the writes, because the root takes the mode of the installed root, and one that denies
  // its owner writing would have stopped build_tree from creating anything in it.
  if (::fchmod(out_fd.get(), permission_bits(root_st.st_mode)) != 0)
    return fail(path_text(out_root) + ": " + errno_text(errno));
  // Each file's bytes were hashed as they were written and matched the new list; each was made
  // anew (O_EXCL) at its path, in a tree only its owner can enter. What is left to see is the
  // tree itself: every entry, kind, size, mode and link target, and nothing extra.
  auto result = list_tree(out_root, Hashing::MetadataOnly);
  if (!result) return fail("new copy: " + result.error());
  // Compared with the new list as published, without as_installed: the result holds none of the
  // launcher's additions or mode changes.
  return compare_lists(*result, new_list, false, "new copy");
}

}  // namespace meridane
