// Test helper (Windows): copies of a stand-in program planted under the
// names of system programs, in the test program's own folder and in the
// current folder, the two places Windows searches first for a program
// started by its bare name.
#ifndef PELLIX_TESTSUPPORT_PLANTED_WIN_H_
#define PELLIX_TESTSUPPORT_PLANTED_WIN_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "testsupport/temp_dir.h"

namespace pellix::testsupport {

// Plants on construction and removes everything on destruction, letting
// any planted copy that was started end first. One per test, on the test's
// thread (it changes the current folder).
class PlantedPrograms {
 public:
  // names: file names such as "rundll32.exe". With wait, a started copy
  // keeps running until this object ends, for starters that do not wait
  // for their program; without, it ends at once, for those that do.
  explicit PlantedPrograms(const std::vector<std::string>& names, bool wait = true);
  ~PlantedPrograms();
  PlantedPrograms(const PlantedPrograms&) = delete;
  PlantedPrograms& operator=(const PlantedPrograms&) = delete;

  // Why planting failed; ok when it worked.
  const Error& status() const { return status_; }
  // Plants one more copy at a full path of the caller's choosing.
  Error PlantAt(const std::string& path);
  // The full paths of the planted copies that have been started: those
  // running now and those that left their marker. A waiting copy is running
  // from the moment it was started, so none can be missed.
  std::vector<std::string> Ran() const;

 private:
  Error plant(const std::wstring& path);

  Error status_;
  TempDir cwd_;
  std::wstring old_cwd_;
  std::wstring event_name_;
  void* event_ = nullptr;
  std::vector<std::wstring> planted_;
};

}  // namespace pellix::testsupport

#endif  // PELLIX_TESTSUPPORT_PLANTED_WIN_H_
