// Windows children: CreateProcessW, TerminateProcess on the handle it gave,
// WaitForSingleObject; captured output read by a thread per pipe so neither
// fills up.
#include <windows.h>

#include <thread>

#include "base/os_error.h"
#include "base/win/command_line.h"
#include "base/win/wide.h"
#include "testsupport/child.h"

namespace pellix::testsupport {

namespace {

// The exit code Kill gives, told apart from the program's own.
constexpr UINT kKilled = 0xDEAD;

// Runs on a reader thread and owns h. The loop ends when ReadFile fails, which happens once every
// write end of the pipe is closed. The sink may be read only after this thread is joined.
void drain(HANDLE h, std::string* sink) {
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) sink->append(buf, got);
  CloseHandle(h);
}

// Closes what the parent no longer needs once the child has its copies.
struct handleSet {
  // Entries may be null or INVALID_HANDLE_VALUE, which CreateFileW returns on failure; the
  // destructor skips both.
  std::vector<HANDLE> handles;
  ~handleSet() {
    for (HANDLE h : handles) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
};

// Fits a limit to WaitForSingleObject: zero or less polls, 1500 ms stays 1500, and 4294967295 ms
// or more becomes 4294967294, because INFINITE itself would mean waiting without a limit.
DWORD millis(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return 0;
  if (limit.count() >= static_cast<long long>(INFINITE)) return INFINITE - 1;
  return static_cast<DWORD>(limit.count());
}

}  // namespace

// Once ended is true, code is final and both readers are joined, so the captured text no longer
// changes. The process handle stays open until Child is destroyed.
struct Child::Impl {
  HANDLE process = nullptr;
  bool ended = false;
  bool killed = false;
  int code = -1;
  std::thread out_reader;
  std::thread err_reader;

  // Call only after the process handle is signalled; earlier, the exit code would read as
  // STILL_ACTIVE. Wait and Kill both check ended first, so this runs once.
  void ending() {
    ended = true;
    DWORD c = 0;
    GetExitCodeProcess(process, &c);
    // Both conditions are needed: a program that exits with 0xDEAD by itself reports 57005, and
    // one that ended with its own code just before the termination keeps that code.
    code = killed && c == kKilled ? -1 : static_cast<int>(c);
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  }
};

Child::Child() : impl_(std::make_unique<Impl>()) {}

// Kill also joins the readers, which must happen before Impl goes: destroying a joinable
// std::thread ends the whole program.
Child::~Child() {
  if (!impl_->ended && impl_->process != nullptr) Kill();
  if (impl_->process != nullptr) CloseHandle(impl_->process);
}

Result<std::unique_ptr<Child>> Child::Start(const ChildOptions& options) {
  if (options.args.empty()) return Error::New("start a child: no program");
  if (options.report != ChildOptions::Report::kNone) return Error::New("start a child: no report pipe on Windows");
  std::vector<std::string> parent;
  if (LPWCH strings = GetEnvironmentStringsW()) {
    for (LPWCH p = strings; *p; p += wcslen(p) + 1) parent.push_back(win::Narrow(p));
    FreeEnvironmentStringsW(strings);
  }
  // CreateProcessW takes the environment as strings that each end in a NUL, with one more NUL
  // after the last: A=1 and B=2 become A=1 NUL B=2 NUL NUL.
  std::wstring block;
  for (const std::string& e : detail::ChildEnvironment(parent, options, true)) {
    block += win::Widen(e) + L'\0';
  }
  block += L'\0';
  // Windows hands a program one command line, so each argument is quoted for the child to split it
  // back into the same list.
  std::wstring cmd;
  for (const std::string& a : options.args) {
    if (!cmd.empty()) cmd += L' ';
    win::AppendQuotedArg(cmd, win::Widen(a));
  }

  using Output = ChildOptions::Output;
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  handleSet child_ends;  // closed when Start returns
  HANDLE out_read = nullptr, err_read = nullptr;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  if (options.output != Output::kInherit) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr);
    child_ends.handles.push_back(si.hStdInput);
  }
  if (options.output == Output::kNull) {
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
    child_ends.handles.push_back(nul);
    si.hStdOutput = nul;
    si.hStdError = nul;
  } else if (options.output == Output::kAppendFile || options.output == Output::kTruncateFile) {
    bool append = options.output == Output::kAppendFile;
    // FILE_APPEND_DATA without general write access makes each write land at the end of the file.
    // OPEN_ALWAYS keeps existing text, while CREATE_ALWAYS empties the file.
    HANDLE file = CreateFileW(win::Widen(options.output_file).c_str(),
                              append ? FILE_APPEND_DATA : GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                              append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return Win32Error("open " + options.output_file, GetLastError());
    }
    child_ends.handles.push_back(file);
    si.hStdOutput = file;
    si.hStdError = file;
  } else if (options.output == Output::kCapture) {
    HANDLE out_write = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &sa, 0)) return Win32Error("CreatePipe", GetLastError());
    // Registered at once so that an early return closes it. The parent's copy must go in any case,
    // or the reader would never see the end of the pipe.
    child_ends.handles.push_back(out_write);
    if (!CreatePipe(&err_read, &err_write, &sa, 0)) {
      // Saved first, because CloseHandle may change the last error.
      DWORD e = GetLastError();
      CloseHandle(out_read);
      return Win32Error("CreatePipe", e);
    }
    child_ends.handles.push_back(err_write);
    // CreatePipe made both ends inheritable through sa; the read ends belong to the parent alone.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    si.hStdOutput = out_write;
    si.hStdError = err_write;
  }
  // A child that shares this process's streams inherits no handle; one with
  // streams of its own inherits those and has no console window.
  bool inherit = options.output != Output::kInherit;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (inherit ? CREATE_NO_WINDOW : 0);
  PROCESS_INFORMATION pi = {};
  // Passing the program separately means no search path is used; cmd only supplies the child's
  // arguments. It has to be a writable buffer, since CreateProcessW may modify it.
  BOOL ok = CreateProcessW(win::Widen(options.args[0]).c_str(), cmd.data(), nullptr, nullptr,
                           inherit ? TRUE : FALSE, flags, block.data(), nullptr, &si, &pi);
  DWORD create_error = GetLastError();
  if (!ok) {
    if (out_read != nullptr) CloseHandle(out_read);
    if (err_read != nullptr) CloseHandle(err_read);
    return Win32Error("start " + options.args[0], create_error);
  }
  CloseHandle(pi.hThread);
  std::unique_ptr<Child> child(new Child());
  child->impl_->process = pi.hProcess;
  // Readers start only once the process exists, so the failure path above has no thread to join.
  // The sinks lie in the heap-allocated Child and stay put when the unique_ptr is moved.
  if (out_read != nullptr) child->impl_->out_reader = std::thread(drain, out_read, &child->out_);
  if (err_read != nullptr) child->impl_->err_reader = std::thread(drain, err_read, &child->err_);
  return child;
}

// A timeout changes no state, so Wait can be called again; after the end it returns the stored
// code at once.
std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  Impl& h = *impl_;
  if (h.ended) return h.code;
  if (WaitForSingleObject(h.process, millis(limit)) != WAIT_OBJECT_0) return std::nullopt;
  h.ending();
  return h.code;
}

void Child::Kill() {
  Impl& h = *impl_;
  if (h.ended) return;
  // Polling first lets a program that has already ended keep its own exit code.
  if (WaitForSingleObject(h.process, 0) != WAIT_OBJECT_0) {
    h.killed = TerminateProcess(h.process, kKilled) != FALSE;
    // The handle is signalled once the process is gone and its handles
    // (a lock, a database) are closed.
    WaitForSingleObject(h.process, INFINITE);
  }
  h.ending();
}

bool Child::Interrupt() { return false; }

bool Child::InterruptSupported() { return false; }

bool Child::Terminate() { return false; }

// Start refuses options that ask for a report pipe, so there is nothing to read or close here.
std::string Child::ReadReport(char, std::chrono::milliseconds) { return std::string(); }

void Child::CloseReport() {}

std::string SelfProgram() {
  // Room for the longest path Windows allows; the returned length then cuts the string to size.
  std::wstring self(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  self.resize(n);
  return win::Narrow(self);
}

}  // namespace pellix::testsupport
