// Preloaded into a router of a sanitizer build that a test will run out of
// file descriptors (see TestRouter::AllowDescriptorExhaustion).
//
// The undefined-behaviour runtime reads its options, suppressions included,
// only when it first handles a finding, and it reads them from files. It also
// checks an object's vptr by writing the object through a pipe it opens for
// the purpose. Once no descriptor is free, that pipe cannot be made, a sound
// object is reported as having an invalid vptr, and the options that would
// suppress the report can no longer be read: the process ends. This library
// hands the runtime one finding at load time, while descriptors are still
// free, so that its options are in place before the test takes them away.

namespace {

struct Base {
  virtual ~Base() = default;
};
struct Left : Base {};
struct Right : Base {};

__attribute__((constructor)) void StartUndefinedBehaviourRuntime() {
  Left left;
  Base* volatile base = &left;
  // a wrong downcast, never used: the runtime's first finding
  Right* volatile wrong = static_cast<Right*>(base);
  (void)wrong;
}

}  // namespace
