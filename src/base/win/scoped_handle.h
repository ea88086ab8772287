// ScopedHandle: owns a Win32 HANDLE and closes it once. Windows-only.
#ifndef PELLIX_BASE_WIN_SCOPED_HANDLE_H_
#define PELLIX_BASE_WIN_SCOPED_HANDLE_H_

#include <windows.h>

namespace pellix::win {

class ScopedHandle {
 public:
  ScopedHandle() = default;
  // Takes ownership: the caller must not close h afterwards.
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ~ScopedHandle() { Close(); }
  ScopedHandle(ScopedHandle&& o) noexcept : h_(o.Release()) {}
  ScopedHandle& operator=(ScopedHandle&& o) noexcept {
    if (this != &o) {
      // The old handle is closed before the new one is taken, or it would leak.
      Close();
      h_ = o.Release();
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  // Win32 calls report failure with either value, depending on the function, so neither counts as
  // open.
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }
  HANDLE Release() {
    HANDLE h = h_;
    // Keeps the destructor from closing what the caller now owns.
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void Close() {
    if (Valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace pellix::win

#endif  // PELLIX_BASE_WIN_SCOPED_HANDLE_H_
