#pragma once
// Permission bits that bind the test as they bind any user, root included.

namespace meridane::test {

// Root passes every mode (CAP_DAC_OVERRIDE and its kin), so a folder of mode 000 stops nobody in
// a test run as root. For as long as the guard lives, the calling thread goes without those
// capabilities, as an ordinary user's process would: the modes of its own files apply to it.
// Other threads keep theirs, and the programs it starts get theirs back when they start, as
// root's always do. `active()` is false when the capabilities could not be set aside; for any
// other user there is nothing to set aside, and the guard is active.
class ModesBind {
 public:
  ModesBind();
  ~ModesBind();
  ModesBind(const ModesBind&) = delete;
  ModesBind& operator=(const ModesBind&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
  bool dropped_ = false;
  unsigned saved_effective_[2] = {0, 0};
};

}  // namespace meridane::test
