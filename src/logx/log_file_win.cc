#include <windows.h>

#include "base/os_error.h"
#include "base/win/wide.h"
#include "logx/log_file.h"

namespace pellix::logx::detail {
namespace {

class winLogFile : public logFile {
 public:
  explicit winLogFile(HANDLE h) : h_(h) {}
  ~winLogFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  int64_t Write(std::string_view data, Error* err) override {
    int64_t done = 0;
    while (done < static_cast<int64_t>(data.size())) {
      DWORD chunk = static_cast<DWORD>(data.size() - static_cast<size_t>(done));
      DWORD n = 0;
      if (!WriteFile(h_, data.data() + done, chunk, &n, nullptr)) {
        *err = Win32Error("write log", GetLastError());
        break;
      }
      done += n;
    }
    return done;
  }

  int64_t Size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h_, &size)) return 0;
    return static_cast<int64_t>(size.QuadPart);
  }

  Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return Error();
    BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    if (!ok) return Win32Error("close log", GetLastError());
    return Error();
  }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<logFile>> openAppend(const std::string& path) {
  // Append-only access makes every write land at the end, also when another
  // process appends too; the sharing lets readers in and lets the other
  // program rotate the file while this handle is open.
  HANDLE h = CreateFileW(win::Widen(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Win32Error("open " + path, GetLastError());
  return std::unique_ptr<logFile>(new winLogFile(h));
}

Error renameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Win32Error("rename " + from + " -> " + to, GetLastError());
  }
  return Error();
}

std::string folderOf(const std::string& path) {
  size_t i = path.find_last_of("/\\");
  if (i == std::string::npos) return std::string();
  std::string folder = path.substr(0, i);
  // "C:\x.log" lives in "C:\", not in the drive-relative "C:".
  if (folder.size() == 2 && folder[1] == ':') folder.push_back('\\');
  if (folder.empty()) folder = path.substr(0, 1);
  return folder;
}

}  // namespace pellix::logx::detail
