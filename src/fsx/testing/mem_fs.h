// MemFs: an in-memory FS for tests, keeping the same rules as RealFs (it
// passes the same contract suite): error classes, no-replace renames,
// identities stable across renames, sorted listings, a trash that never
// deletes. With Options::case_insensitive it behaves like Windows: names
// match without regard to letter case, keep the case they were created
// with, and a case-only rename changes that case.
//
// Paths are absolute in this build's native form ("/a/b", or "C:\a\b" on
// Windows; any volume name is accepted and ignored). Thread-safe: one
// mutex guards the whole tree; open files share it.
#ifndef PELLIX_FSX_TESTING_MEM_FS_H_
#define PELLIX_FSX_TESTING_MEM_FS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsx/fs.h"

namespace pellix::fsx {

class MemFs final : public FS {
 public:
  struct Options {
    bool case_insensitive = false;
    // What OS() reports; Windows when case-insensitive unless set.
    std::optional<pathx::OS> os;
    uint64_t volume = 1;
    uint64_t disk_free = uint64_t{1} << 40;
  };

  MemFs();
  explicit MemFs(Options opts);
  ~MemFs() override;

  Error Chmod(const std::string& path, FileMode mode) override;
  Error Chtimes(const std::string& path, TimePoint t) override;
  Result<std::unique_ptr<File>> CreateExcl(const std::string& path, FileMode mode) override;
  Result<uint64_t> DiskFree(const std::string& path) override;
  Error Hide(const std::string& path) override;
  FileID Identity(const std::string& path, const FileInfo& info) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Error Mkdir(const std::string& path, FileMode mode) override;
  Error MkdirAll(const std::string& path, FileMode mode) override;
  pathx::OS OS() override;
  Result<std::unique_ptr<File>> Open(const std::string& path) override;
  Result<std::unique_ptr<File>> OpenForAppend(const std::string& path) override;
  Result<std::unique_ptr<File>> OpenNoFollow(const std::string& path) override;
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  Error Remove(const std::string& path) override;
  Error RemoveAll(const std::string& path) override;
  Error RemoveEmptyDir(const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error RenameNoReplace(const std::string& from, const std::string& to) override;
  Result<bool> SameVolume(const std::string& a, const std::string& b) override;
  Error Trash(const std::string& path) override;

  // Test helpers.
  // A symbolic link at path pointing at target (stored as given).
  Error Symlink(const std::string& target, const std::string& path);
  // Writes a whole file, creating parents; replaces an existing file.
  Error WriteFile(const std::string& path, std::string_view data);
  Result<std::string> ReadFile(const std::string& path);
  void SetDiskFree(uint64_t bytes);
  // When false, Trash fails with kErrNoTrash and leaves the item.
  void SetTrashAvailable(bool available);
  // The paths moved to the trash, oldest first.
  std::vector<std::string> Trashed() const;
  bool IsHidden(const std::string& path) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_TESTING_MEM_FS_H_
