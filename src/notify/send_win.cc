// Toasts through the system's scripting host: powershell.exe, started by its
// full path in the system folder, reads the script from its standard input,
// with its window hidden and created without a console so that nothing
// flashes on the screen.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/os_error.h"
#include "base/text.h"
#include "base/win/command_line.h"
#include "base/win/scoped_handle.h"
#include "base/win/system_programs.h"
#include "base/win/wide.h"
#include "notify/notify_internal.h"

namespace pellix::notify::detail {
namespace {

using win::ScopedHandle;

constexpr DWORD kCreateNoWindow = 0x08000000;

// Pipe ends: ours is not inherited, the child's is, and only through the
// explicit handle list below, so other processes started at the same time
// never receive them.
struct pipePair {
  ScopedHandle ours;
  ScopedHandle theirs;
};

Result<pipePair> makePipe(bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 1 << 16)) return Win32Error("create a pipe", GetLastError());
  pipePair p;
  p.ours = ScopedHandle(child_reads ? w : r);
  p.theirs = ScopedHandle(child_reads ? r : w);
  SetHandleInformation(p.ours.Get(), HANDLE_FLAG_INHERIT, 0);
  return p;
}

// hideWindow: a hidden window and no console.
void hideWindow(STARTUPINFOW& si, DWORD& flags) {
  si.dwFlags |= STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  flags |= kCreateNoWindow;
}

}  // namespace

Error send(const Context& ctx, const std::string& title, const std::string& body) {
  auto in = makePipe(true);
  if (!in.ok()) return in.error();
  auto out = makePipe(false);
  if (!out.ok()) return out.error();

  HANDLE inherit[2] = {in->theirs.Get(), out->theirs.Get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::string attr_buf(attr_size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof(inherit), nullptr, nullptr)) {
    return Win32Error("prepare to start powershell.exe", GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in->theirs.Get();
  si.StartupInfo.hStdOutput = out->theirs.Get();
  si.StartupInfo.hStdError = out->theirs.Get();
  si.lpAttributeList = attrs;
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  hideWindow(si.StartupInfo, flags);

  // The scripting host by its full path in the system folder: see
  // system_programs.h.
  std::wstring program = win::SystemProgram(L"WindowsPowerShell\\v1.0\\powershell.exe");
  std::wstring cmd;
  win::AppendQuotedArg(cmd, program);
  cmd += L" -NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden -Command -";
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                                nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD start_err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  in->theirs.Close();
  out->theirs.Close();
  if (!started) return Win32Error("start powershell.exe", start_err);
  ScopedHandle process(pi.hProcess);
  ScopedHandle thread(pi.hThread);

  // The output is read while the script runs so that a chatty script never
  // blocks on a full pipe.
  std::string output;
  HANDLE out_read = out->ours.Get();
  std::jthread reader([&output, out_read] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(out_read, buf, sizeof(buf), &n, nullptr) && n > 0) output.append(buf, n);
  });

  std::string script = toastScript(title, body);
  DWORD written = 0;
  (void)WriteFile(in->ours.Get(), script.data(), static_cast<DWORD>(script.size()), &written,
                  nullptr);
  in->ours.Close();

  Error run_err;
  for (;;) {
    DWORD w = WaitForSingleObject(process.Get(), 100);
    if (w == WAIT_OBJECT_0) break;
    if (Error e = ctx.Err(); !e.ok()) {
      TerminateProcess(process.Get(), 1);
      WaitForSingleObject(process.Get(), 5000);
      run_err = Error::Wrap(e, "powershell.exe did not finish");
      break;
    }
  }
  reader.join();
  if (run_err.ok()) {
    DWORD code = 0;
    GetExitCodeProcess(process.Get(), &code);
    if (code == 0) return Error();
    run_err = Error::New(StrFormat("powershell.exe exited with status %lu", code));
  }
  std::string trimmed(TrimSpace(output));
  if (trimmed.empty()) return run_err;
  return withScriptOutput(run_err, trimmed);
}

}  // namespace pellix::notify::detail
