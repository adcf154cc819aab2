// The label guard: a test labelled `unit` is never run under ThreadSanitizer, so it must not start
// a thread or a process. The labels are read from the test sources; this catches what that reading
// misses (a helper that starts a thread behind an innocent name) the first time the plain build
// runs the test, instead of never.
//
// Linked into the test executables of plain builds only: it stands in front of the C library's
// pthread_create, fork and posix_spawn(p), which the sanitizers intercept themselves.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<unsigned> threads_started{0};
std::atomic<unsigned> processes_started{0};

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool labelled_unit() {
  const char* label = std::getenv("MERIDANE_TEST_LABEL");
  return label != nullptr && std::strcmp(label, "unit") == 0;
}

class LabelGuard : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    threads_at_start_ = threads_started.load();
    processes_at_start_ = processes_started.load();
  }
  void OnTestEnd(const testing::TestInfo& info) override {
    if (!labelled_unit()) return;
    const unsigned threads = threads_started.load() - threads_at_start_;
    const unsigned processes = processes_started.load() - processes_at_start_;
    if (threads == 0 && processes == 0) return;
    ADD_FAILURE() << info.test_suite_name() << "." << info.name()
                  << " is labelled unit but started " << threads << " thread(s) and " << processes
                  << " process(es): it would never run under ThreadSanitizer. Its source must "
                     "match the concurrency pattern of tests/CMakeLists.txt.";
  }
  unsigned threads_at_start_ = 0;
  unsigned processes_at_start_ = 0;
};

// Registered before main, so that gtest_main's run sees it for every test.
const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new LabelGuard);
  return true;
}();

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Fn real = next_definition<Fn>("pthread_create");
  threads_started.fetch_add(1);
  return real(thread, attr, start, arg);
}

pid_t fork() {
  using Fn = pid_t (*)();
  static const Fn real = next_definition<Fn>("fork");
  processes_started.fetch_add(1);
  return real();
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                     const posix_spawnattr_t*, char* const[], char* const[]);
  static const Fn real = next_definition<Fn>("posix_spawn");
  processes_started.fetch_add(1);
  return real(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                     const posix_spawnattr_t*, char* const[], char* const[]);
  static const Fn real = next_definition<Fn>("posix_spawnp");
  processes_started.fetch_add(1);
  return real(pid, file, actions, attr, argv, envp);
}

}  // extern "C"
