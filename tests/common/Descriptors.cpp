/*
 * Runs a process out of file descriptors and, in builds that need it, moves the calling test into
 * a child process first. The constructor opens one seed descriptor, lowers the soft limit to just
 * above the highest open number, then duplicates the seed until the kernel refuses. Release undoes
 * both steps and serves the failure paths as well as the destructor. InShortageProcess restarts
 * the same program with a filter for the current test and turns the child's output and exit status
 * into test failures of the parent.
 */
#include "common/Descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/Subprocess.h"
#include "common/TestPaths.h"

namespace testutil {

namespace {

// The highest descriptor open now, -1 when it cannot be told.
int HighestOpenDescriptor() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  // The listing needs a descriptor of its own, which closes before the return, so it must not
  // count as the highest.
  int self = dirfd(dir), highest = -1;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers.
    if (end == e->d_name || *end) continue;
    if (fd != self && fd > highest) highest = static_cast<int>(fd);
  }
  closedir(dir);
  return highest;
}

}  // namespace

DescriptorExhaustion::DescriptorExhaustion() {
  int seed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (seed < 0) return;
  m_Fds.push_back(seed);
  int highest = HighestOpenDescriptor();
  // On this path the limit is still untouched, so Release only closes the seed and Exhausted()
  // stays false.
  if (highest < 0 || getrlimit(RLIMIT_NOFILE, &m_Saved) != 0) {
    Release();
    return;
  }
  // a little room above what is open, so that the filling is quick
  rlimit lowered = m_Saved;
  // The limit is one more than the highest number allowed: with 9 as the highest open, it becomes
  // 26 and leaves 10 to 25 to fill.
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 17;
  if (lowered.rlim_cur > m_Saved.rlim_cur) lowered.rlim_cur = m_Saved.rlim_cur;
  if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
    Release();
    return;
  }
  m_Lowered = true;
  for (;;) {
    // Starting from 0 takes the lowest free number each time, so gaps below the highest open
    // descriptor are filled too.
    int fd = fcntl(seed, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      m_Fds.push_back(fd);
      continue;
    }
    // Only EMFILE proves that the limit was reached; after another error everything is given back.
    m_Exhausted = errno == EMFILE;
    break;
  }
  if (!m_Exhausted) Release();
}

DescriptorExhaustion::~DescriptorExhaustion() { Release(); }

// Clearing the list and the flag makes a second call harmless, so the destructor may follow an
// explicit Release without closing numbers that have been reused since.
void DescriptorExhaustion::Release() {
  for (int fd : m_Fds) close(fd);
  m_Fds.clear();
  if (m_Lowered) setrlimit(RLIMIT_NOFILE, &m_Saved);
  m_Lowered = false;
  m_Exhausted = false;
}

bool InShortageProcess() {
#ifdef VANTRO_UBSAN_WARMUP
  // The parent sets this variable for the child, which ends the recursion here and runs the test
  // body.
  if (std::getenv("VANTRO_SHORTAGE_CHILD")) return true;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  char self[4096];
  // readlink adds no terminating zero, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    ADD_FAILURE() << "no path of the test program";
    return false;
  }
  self[n] = 0;
  const std::string dir = MakeTempDir("shortage");
  const std::string suppressions = dir + "/ubsan.supp";
  std::ofstream(suppressions, std::ios::trunc) << "vptr:*\n";
  // options already in the environment stay; ours come last and win
  auto append = [](const char* name, const std::string& more) {
    const char* old = std::getenv(name);
    return std::string(name) + "=" + ((old && *old) ? std::string(old) + ":" + more : more);
  };
  ChildProcess child;
  // Going through env puts the variables in place before the program loads, which LD_PRELOAD
  // depends on.
  bool started = child.Start({"/usr/bin/env", "VANTRO_SHORTAGE_CHILD=1",
                              append("UBSAN_OPTIONS", "suppressions=" + suppressions),
                              append("ASAN_OPTIONS", "verify_asan_link_order=0"),
                              append("LD_PRELOAD", VANTRO_UBSAN_WARMUP), self, "--gtest_filter=" + name});
  if (!started) {
    ADD_FAILURE() << "could not start the child process for " << name;
  } else if (!child.Wait(std::chrono::seconds(120))) {
    ADD_FAILURE() << name << " did not end in its child process:\n" << child.Result().out << child.Result().err;
  } else {
    ProcessResult r = child.Result();
    // A zero status alone is not enough, since a filter that matches nothing also exits with 0;
    // the summary line must show that one test passed.
    if (!r.exited || r.status != 0)
      ADD_FAILURE() << name << " failed in its child process:\n" << r.out << r.err;
    else if (r.out.find("[  PASSED  ] 1 test.") == std::string::npos)
      ADD_FAILURE() << name << " did not run in its child process:\n" << r.out << r.err;
  }
  RemoveTree(dir);
  return false;
#else
  return true;
#endif
}

}  // namespace testutil
