// A fresh, empty folder below the system's temporary folder for one test,
// removed with everything in it when the TempDir is destroyed (folders a
// test made unreadable are opened up again first; links are removed, never
// followed).
//
// Paths are absolute, in the platform's own form. Relative names given to
// the helpers use "/" and are turned into the platform's separators. Not for
// concurrent use of one object.
#ifndef PELLIX_TESTSUPPORT_TEMP_DIR_H_
#define PELLIX_TESTSUPPORT_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace pellix::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder itself.
  const std::string& Path() const { return path_; }
  // The folder joined with a relative "/"-separated name.
  std::string Join(std::string_view rel) const;
  // Creates a file holding `content` (replacing one that exists), and its
  // missing parent folders; returns its path. A failure here ends the test
  // program with a message: there is nothing sensible left to test.
  std::string WriteFile(std::string_view rel, std::string_view content = {}) const;
  // Creates a folder and its missing parents; returns its path (failures as
  // for WriteFile).
  std::string MakeDir(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes a file whole (replacing one that exists), making its missing
// parent folders; failures as for TempDir::WriteFile.
void WriteFile(const std::string& path, std::string_view content);
// The whole content of a file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// True when something (a link included) has this name.
bool Exists(const std::string& path);

}  // namespace pellix::testsupport

#endif  // PELLIX_TESTSUPPORT_TEMP_DIR_H_
