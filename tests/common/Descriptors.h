#ifndef TESTS_COMMON_DESCRIPTORS_H
#define TESTS_COMMON_DESCRIPTORS_H

#include <sys/resource.h>

#include <vector>

namespace testutil {

// Uses up every descriptor the process may open, for the object's life or
// until Release: lowers the soft RLIMIT_NOFILE to a little above the highest
// descriptor open now and fills every free number below it with copies of
// /dev/null, so that the next accept, socket or open of any thread fails with
// EMFILE. Release (and the destructor) closes them and puts the limit back,
// so that the later tests of the program are not touched. Keep the time in
// between short and open what the test needs (a client socket, say) before.
//
// In the sanitizer build, run such a test through InShortageProcess.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion();
  ~DescriptorExhaustion();
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  // Whether the next descriptor would be refused with EMFILE.
  bool Exhausted() const { return m_Exhausted; }
  void Release();

 private:
  std::vector<int> m_Fds;
  rlimit m_Saved{};
  bool m_Lowered = false;
  bool m_Exhausted = false;
};

// For a test that runs its own process out of descriptors. In the sanitizer
// build the undefined-behaviour runtime needs free descriptors to check a
// vptr (it writes the object through a pipe) and to read its options, so an
// object of a class first met during the shortage is reported as broken and
// the process ends. There the calling test runs again, alone, in a child
// process of the same program prepared as tests/e2e prepares a router
// (TestRouter::AllowDescriptorExhaustion): vptr findings suppressed, the
// runtime's options read at start, every other check on. This returns false
// in the parent once it has checked that the child passed, and true in the
// child and in other builds, where the caller then runs its body:
//
//   TEST(Suite, Name) {
//     if (!testutil::InShortageProcess()) return;
//     ...
//   }
bool InShortageProcess();

}  // namespace testutil

#endif
