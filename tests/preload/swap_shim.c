/* The renames of an install's swap, seen from outside: preloaded into the headless runner, it
 * stops the runner for good right after the exchange ("exchanged") or after the old copy is set
 * aside ("set aside"), once it has said so by creating the file REACHED names; PAUSE_AT says
 * where. With NO_EXCHANGE set it refuses the exchange the way exFAT or a network volume does.
 * Built without sanitizers: it is loaded before any sanitizer runtime could be. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned);
typedef int (*rename_fn)(const char*, const char*);

/* ISO C has no conversion from dlsym's object pointer to a function pointer; the bytes do. */
static void next_symbol(const char* name, void* fn, size_t size) {
  void* found = dlsym(RTLD_NEXT, name);
  memcpy(fn, &found, size);
}

static int ends_with(const char* s, const char* end) {
  size_t n = strlen(s), m = strlen(end);
  return n >= m && strcmp(s + n - m, end) == 0;
}

static void pause_at(const char* point) {
  const char* at = getenv("PAUSE_AT");
  const char* reached = getenv("REACHED");
  if (at == NULL || reached == NULL || strcmp(at, point) != 0) return;
  close(open(reached, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  for (;;) pause();
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if ((flags & RENAME_EXCHANGE) && getenv("NO_EXCHANGE") != NULL) {
    errno = EINVAL;
    return -1;
  }
  renameat2_fn real;
  next_symbol("renameat2", &real, sizeof real);
  int rc = real(from_dir, from, to_dir, to, flags);
  if (rc == 0 && (flags & RENAME_EXCHANGE) && ends_with(to, "/Torvane.app")) pause_at("exchanged");
  return rc;
}

int rename(const char* from, const char* to) {
  rename_fn real;
  next_symbol("rename", &real, sizeof real);
  int rc = real(from, to);
  if (rc == 0 && ends_with(to, "/Torvane.app.previous")) pause_at("set aside");
  return rc;
}
