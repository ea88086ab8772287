// Windows child processes for the process tests: CreateProcessW with pipes
// for both output streams, drained on two threads so neither fills up.
#include <windows.h>

#include <algorithm>
#include <thread>

#include "base/win/command_line.h"
#include "base/win/wide.h"
#include "child_test_util.h"

namespace pellix::cli::testing {
namespace {

bool sameName(const std::wstring& a, const std::string& b) {
  return CompareStringOrdinal(a.c_str(), -1, win::Widen(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

void drain(HANDLE h, std::string* sink) {
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) sink->append(buf, got);
}

std::wstring envBlock(const EnvVars& env, const std::vector<std::string>& unset) {
  std::wstring block;
  if (LPWCH strings = GetEnvironmentStringsW()) {
    for (LPWCH p = strings; *p; p += wcslen(p) + 1) {
      std::wstring kv = p;
      std::wstring name = kv.substr(0, kv.find(L'=', 1));  // "=C:" entries start with '='
      bool drop = CompareStringOrdinal(name.substr(0, 7).c_str(), -1, L"PELLIX_", -1, TRUE) ==
                  CSTR_EQUAL;
      for (const std::string& u : unset) drop = drop || sameName(name, u);
      for (const auto& [k, v] : env) drop = drop || sameName(name, k);
      if (!drop) block += kv + L'\0';
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [k, v] : env) block += win::Widen(k + "=" + v) + L'\0';
  block += L'\0';
  return block;
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd;
  win::AppendQuotedArg(cmd, win::Widen(program));
  for (const std::string& a : args) {
    cmd += L' ';
    win::AppendQuotedArg(cmd, win::Widen(a));
  }
  return cmd;
}

class winBackground final : public BackgroundChild {
 public:
  explicit winBackground(HANDLE process) : process_(process) {}
  ~winBackground() override {
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, 30000);
    }
    CloseHandle(process_);
  }
  int Wait(std::chrono::milliseconds limit) override {
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }
  bool Interrupt() override { return false; }

 private:
  HANDLE process_;
};

}  // namespace

bool BackgroundChild::InterruptSupported() { return false; }

std::unique_ptr<BackgroundChild> BackgroundChild::Start(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const EnvVars& env,
                                                        const std::string& output_file,
                                                        std::string* failure) {
  std::wstring block = envBlock(env, {});
  std::wstring cmd = commandLine(program, args);
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE out = CreateFileW(win::Widen(output_file).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    *failure = "CreateFileW failed with code " + std::to_string(GetLastError());
    return nullptr;
  }
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi = {};
  BOOL ok = CreateProcessW(win::Widen(program).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                           &si, &pi);
  DWORD create_error = GetLastError();
  CloseHandle(out);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (!ok) {
    *failure = "CreateProcessW failed with code " + std::to_string(create_error);
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return std::make_unique<winBackground>(pi.hProcess);
}

const char* const kSystemWord = "windows";

// The build records where the program was linked; beside the test program is
// where it is found both under Wine and on a Windows machine.
std::string CliProgram() {
  std::string built = PELLIX_FILES_EXE;
  std::string name = built.substr(built.find_last_of("/\\") + 1);
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string dir = win::Narrow(std::wstring(self, n));
  dir = dir.substr(0, dir.find_last_of("/\\") + 1);
  return dir + name;
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const EnvVars& env, const std::vector<std::string>& unset) {
  ChildResult r;
  std::wstring block = envBlock(env, unset);
  std::wstring cmd = commandLine(program, args);

  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0)) {
    r.failure = "CreatePipe failed";
    return r;
  }
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi = {};
  BOOL ok = CreateProcessW(win::Widen(program).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                           &si, &pi);
  DWORD create_error = GetLastError();
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (!ok) {
    CloseHandle(out_r);
    CloseHandle(err_r);
    r.failure = "CreateProcessW failed with code " + std::to_string(create_error);
    return r;
  }
  std::thread out_reader(drain, out_r, &r.out);
  std::thread err_reader(drain, err_r, &r.err);
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    r.failure = "the child did not finish";
  }
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (r.failure.empty()) r.exitCode = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(out_r);
  CloseHandle(err_r);
  return r;
}

}  // namespace pellix::cli::testing
