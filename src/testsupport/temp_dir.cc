/*
 * Gives each TempDir its own folder with a random name below the system's temporary folder, and
 * small helpers to fill and inspect it. The constructor makes the folder and the destructor
 * reopens and removes it; relative names pass through Join before a file or folder is created.
 * Failed setup ends the process through fatal, while clean-up errors are ignored.
 */
#include "testsupport/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

#include "base/crypto.h"
#include "fsx/errors.h"
#include "fsx/fs.h"

namespace pellix::testsupport {
namespace {

std::string systemTemp() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  if (ec) return ".";
  // In C++20 u8string() holds char8_t, so the UTF-8 bytes are copied one by one into an ordinary
  // string.
  std::u8string u8 = p.u8string();
  std::string s(u8.begin(), u8.end());
  // temp_directory_path() may end in a separator; JoinPath adds its own.
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

// A test may have taken the owner's rights away from a folder (to make it
// unreadable); give them back so the folder can be emptied.
void openUp(fsx::FS& fs, const std::string& path) {
  // Lstat looks at a link itself, so a link to a folder elsewhere is left alone. Rights are
  // restored before ReadDir, and so from the top down, because a folder without them cannot be
  // listed.
  Result<fsx::FileInfo> info = fs.Lstat(path);
  if (!info.ok() || !info->is_dir || (info->mode & fsx::kModeSymlink) != 0) return;
  (void)fs.Chmod(path, 0700);
  Result<std::vector<fsx::DirEntry>> entries = fs.ReadDir(path);
  if (!entries.ok()) return;
  for (const fsx::DirEntry& e : *entries) {
    if (e.is_dir) openUp(fs, fsx::JoinPath(path, e.name));
  }
}

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "testsupport: %s\n", what.c_str());
  std::abort();
}

}  // namespace

TempDir::TempDir() {
  Result<std::string> raw = RandomString(8);
  if (!raw.ok()) fatal("no random source: " + raw.error().Text());
  path_ = fsx::JoinPath(systemTemp(), "pellix-test-" + HexEncode(*raw));
  Error err = fsx::RealFs().MkdirAll(path_, 0700);
  if (!err.ok()) fatal("could not make a temporary folder: " + err.Text());
}

TempDir::~TempDir() {
  fsx::FS& fs = fsx::RealFs();
  openUp(fs, path_);
  (void)fs.RemoveAll(path_);
}

// Empty parts are skipped: "a//b/" adds "a" and "b", and an empty rel gives the folder itself.
std::string TempDir::Join(std::string_view rel) const {
  std::string out = path_;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) out = fsx::JoinPath(out, rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string TempDir::MakeDir(std::string_view rel) const {
  std::string p = Join(rel);
  Error err = fsx::RealFs().MkdirAll(p, 0700);
  if (!err.ok()) fatal("could not make " + p + ": " + err.Text());
  return p;
}

std::string TempDir::WriteFile(std::string_view rel, std::string_view content) const {
  std::string p = Join(rel);
  // The qualified name is needed: a plain WriteFile would find this member again and recurse
  // without end.
  testsupport::WriteFile(p, content);
  return p;
}

void WriteFile(const std::string& path, std::string_view content) {
  fsx::FS& fs = fsx::RealFs();
  std::string parent = fsx::ParentDir(path);
  if (Error err = fs.MkdirAll(parent, 0700); !err.ok()) fatal("could not make " + parent + ": " + err.Text());
  (void)fs.Remove(path);
  // CreateExcl refuses a name that exists, hence the Remove before it; a Remove that left the file
  // in place shows up here.
  Result<std::unique_ptr<fsx::File>> f = fs.CreateExcl(path, 0600);
  if (!f.ok()) fatal("could not write " + path + ": " + f.error().Text());
  Result<size_t> n = (*f)->Write(content);
  if (!n.ok()) fatal("could not write " + path + ": " + n.error().Text());
  if (Error err = (*f)->Close(); !err.ok()) fatal("could not write " + path + ": " + err.Text());
}

std::string ReadFile(const std::string& path) {
  Result<std::unique_ptr<fsx::File>> f = fsx::RealFs().Open(path);
  // A missing file reads like an empty one; Exists tells them apart.
  if (!f.ok()) return std::string();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = (*f)->Read(std::span<char>(buf, sizeof buf));
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  return out;
}

bool Exists(const std::string& path) { return fsx::RealFs().Lstat(path).ok(); }

}  // namespace pellix::testsupport
