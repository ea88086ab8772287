// FsWrapper forwards every call to another FS, so a test can override just
// the call it wants to fail (disk full, permission denied, an item that
// vanishes between two calls) and keep everything else real. FileWrapper
// does the same for an open file. Thread-safe when the wrapped object is and
// the overrides are.
//
//   class FullDisk : public FsWrapper {
//     using FsWrapper::FsWrapper;
//     Result<std::unique_ptr<File>> CreateExcl(const std::string&, FileMode) override {
//       return Error::From(kErrDiskFull);
//     }
//   };
#ifndef PELLIX_FSX_TESTING_FS_WRAPPER_H_
#define PELLIX_FSX_TESTING_FS_WRAPPER_H_

#include <memory>
#include <string>
#include <vector>

#include "fsx/fs.h"

namespace pellix::fsx {

class FsWrapper : public FS {
 public:
  // base must outlive the wrapper.
  explicit FsWrapper(FS* base) : base_(base) {}
  FS* base() const { return base_; }

  Error Chmod(const std::string& path, FileMode mode) override { return base_->Chmod(path, mode); }
  Error Chtimes(const std::string& path, TimePoint t) override { return base_->Chtimes(path, t); }
  Result<std::unique_ptr<File>> CreateExcl(const std::string& path, FileMode mode) override {
    return base_->CreateExcl(path, mode);
  }
  Result<uint64_t> DiskFree(const std::string& path) override { return base_->DiskFree(path); }
  Error Hide(const std::string& path) override { return base_->Hide(path); }
  FileID Identity(const std::string& path, const FileInfo& info) override {
    return base_->Identity(path, info);
  }
  Result<FileInfo> Lstat(const std::string& path) override { return base_->Lstat(path); }
  Error Mkdir(const std::string& path, FileMode mode) override { return base_->Mkdir(path, mode); }
  Error MkdirAll(const std::string& path, FileMode mode) override { return base_->MkdirAll(path, mode); }
  pathx::OS OS() override { return base_->OS(); }
  Result<std::unique_ptr<File>> Open(const std::string& path) override { return base_->Open(path); }
  Result<std::unique_ptr<File>> OpenForAppend(const std::string& path) override {
    return base_->OpenForAppend(path);
  }
  Result<std::unique_ptr<File>> OpenNoFollow(const std::string& path) override {
    return base_->OpenNoFollow(path);
  }
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override { return base_->ReadDir(path); }
  Error Remove(const std::string& path) override { return base_->Remove(path); }
  Error RemoveAll(const std::string& path) override { return base_->RemoveAll(path); }
  Error RemoveEmptyDir(const std::string& path) override { return base_->RemoveEmptyDir(path); }
  Error Rename(const std::string& from, const std::string& to) override { return base_->Rename(from, to); }
  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    return base_->RenameNoReplace(from, to);
  }
  Result<bool> SameVolume(const std::string& a, const std::string& b) override {
    return base_->SameVolume(a, b);
  }
  Error Trash(const std::string& path) override { return base_->Trash(path); }

 private:
  FS* base_;
};

class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> base) : base_(std::move(base)) {}
  File* base() const { return base_.get(); }

  Error Close() override { return base_->Close(); }
  const std::string& Name() const override { return base_->Name(); }
  Result<size_t> Read(std::span<char> buf) override { return base_->Read(buf); }
  Result<int64_t> Seek(int64_t offset, Whence whence) override { return base_->Seek(offset, whence); }
  Result<FileInfo> Stat() override { return base_->Stat(); }
  Error Sync() override { return base_->Sync(); }
  Error Truncate(int64_t size) override { return base_->Truncate(size); }
  Result<size_t> Write(std::span<const char> buf) override { return base_->Write(buf); }
  using File::Write;

 private:
  std::unique_ptr<File> base_;
};

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_TESTING_FS_WRAPPER_H_
