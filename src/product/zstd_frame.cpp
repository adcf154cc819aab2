#include "product/zstd_frame.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>

#include "core/fs.hpp"
#include "core/sha256.hpp"

namespace meridane {
namespace {

// A high level costs time on the publisher's side only: decoding is as fast whatever the level.
constexpr int kLevel = 19;
// Past 128 MiB of reference and file together, the regular match finder's tables miss most far
// matches into the old file; long-distance matching finds them (zstd --patch-from switches it on
// for large files too).
constexpr std::uint64_t kLongDistanceFrom = 128ull << 20;
// A whole file needs no window as large as itself to compress well; the launcher's memory then
// stays at 128 MiB for the largest of them.
constexpr int kWholeWindowLog = 27;

int window_log_limit() { return ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound; }

int window_log_for(std::uint64_t bytes) {
  int log = ZSTD_cParam_getBounds(ZSTD_c_windowLog).lowerBound;
  while (log < window_log_limit() && (std::uint64_t{1} << log) < bytes) ++log;
  return log;
}

// The window a frame may ask for, decided from the lists alone so that a frame cannot make the
// launcher allocate more than the files it lists.
int frame_window_log(std::uint64_t prefix_size, std::uint64_t size, bool patch) {
  return patch ? window_log_for(prefix_size + size)
               : std::min(window_log_for(size), kWholeWindowLog);
}

}  // namespace

bool patchable(const FileEntry* old, const FileEntry& fresh) {
  return old && old->kind == EntryKind::File &&
         old->size + fresh.size <= (std::uint64_t{1} << window_log_limit());
}

Result<std::string> compress_frame(std::string_view data, std::string_view prefix, bool patch) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(),
                                                                  &ZSTD_freeCCtx);
  if (!cctx) return fail("zstd: no memory");
  const int window = frame_window_log(prefix.size(), data.size(), patch);
  const bool long_distance = prefix.size() + data.size() > kLongDistanceFrom;
  std::size_t status = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevel);
  if (!ZSTD_isError(status)) status = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window);
  if (!ZSTD_isError(status)) status = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(status) && long_distance)
    status = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
  if (!ZSTD_isError(status) && patch && !prefix.empty())
    status = ZSTD_CCtx_refPrefix(cctx.get(), prefix.data(), prefix.size());
  if (ZSTD_isError(status)) return fail(std::string("zstd: ") + ZSTD_getErrorName(status));
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(size)) return fail(std::string("zstd: ") + ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

Result<std::string> decode_frame(std::string_view frame, std::string_view prefix, bool patch,
                                 std::uint64_t size, int out_fd) {
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(),
                                                                  &ZSTD_freeDCtx);
  if (!dctx) return fail("zstd: no memory");
  const int window = frame_window_log(prefix.size(), size, patch);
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
    const std::size_t left = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(left)) return fail(std::string("does not decode: ") + ZSTD_getErrorName(left));
    written += out.pos;
    if (written > size) return fail("decodes to more bytes than listed");
    const std::string_view chunk(buffer.data(), out.pos);
    hash.update(chunk);
    if (auto wrote = write_all(out_fd, chunk); !wrote) return fail(wrote.error());
    if (left == 0) break;
    if (in.pos == in.size && out.pos < out.size) return fail("truncated frame");
  }
  if (in.pos != in.size) return fail("data after the frame");
  if (written != size) return fail("decodes to fewer bytes than listed");
  return hash.hex();
}

}  // namespace meridane
