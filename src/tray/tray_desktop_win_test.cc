// The Windows tray on a real desktop: under Wine with a virtual desktop and
// its taskbar on a private X display (test-wine-desktop sets that up and
// names the artifact folder in PELLIX_TRAY_DESKTOP). The icon must reach
// the shell through Shell_NotifyIconW, the menu must open from the icon,
// and a row chosen with the keyboard must reach the action handler. A
// screenshot of the icon and the open menu is kept as an artifact.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <thread>

#include "base/win/wide.h"
#include "testsupport/wait.h"
#include "tray/controller.h"

namespace pellix::tray {
namespace {

using namespace std::chrono_literals;

// The whole screen as a 32-bit BMP file.
bool screenshot(const std::wstring& file) {
  HDC screen = GetDC(nullptr);
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BOOL ok = BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  GdiFlush();
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof(fh) + sizeof(bi.bmiHeader);
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(w * h * 4);
  FILE* out = _wfopen(file.c_str(), L"wb");
  bool written = out != nullptr;
  if (out) {
    written = fwrite(&fh, sizeof(fh), 1, out) == 1 &&
              fwrite(&bi.bmiHeader, sizeof(bi.bmiHeader), 1, out) == 1 &&
              fwrite(bits, static_cast<size_t>(w) * h * 4, 1, out) == 1;
    written = fclose(out) == 0 && written;
  }
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return ok && written;
}

void key(WORD vk) {
  INPUT in[2] = {};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = vk;
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
}

TEST(WineDesktop, IconMenuAndClick) {
  const char* artifacts = std::getenv("PELLIX_TRAY_DESKTOP");
  if (!artifacts) GTEST_SKIP() << "needs a desktop with a taskbar; test-wine-desktop runs it";
  status::Status s;
  s.state = status::State::kOffline;
  s.message = "Pellix Files cannot be reached right now.";
  s.account = "ann@example.com";
  s.root = "C:\\Users\\ann\\Pellix Files";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> actions;
  bool ready = false;
  Options o;
  o.status = [s] { return s; };
  o.do_action = [&](const Action& a) {
    std::lock_guard<std::mutex> g(mu);
    actions.push_back(a);
    cv.notify_all();
  };
  o.on_ready = [&] {
    std::lock_guard<std::mutex> g(mu);
    ready = true;
    cv.notify_all();
  };
  std::jthread t([o] { tray::Run(o); });
  struct quitter {
    ~quitter() { tray::Quit(); }
  } quit_at_end;
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return ready; }));
  }
  HWND w = FindWindowW(L"PellixFilesTray", nullptr);
  ASSERT_NE(w, nullptr);

  // The shell modifies only an icon it holds.
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = w;
  nid.uID = 1;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE; }, 20s))
      << "the shell does not have the tray icon";

  // Open the menu as a right click on the icon does, with the pointer where
  // the icon is.
  SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 12, GetSystemMetrics(SM_CYSCREEN) - 10);
  PostMessageW(w, WM_APP + 1, 1, WM_RBUTTONUP);
  HWND menu = nullptr;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        menu = FindWindowW(L"#32768", nullptr);
        return menu && IsWindowVisible(menu);
      },
      20s))
      << "the menu did not open";
  // Painting cannot be waited for; give the menu a moment to draw itself.
  Sleep(500);
  // The screen is taken from the X display, which holds the menu too (a
  // screen copy through GDI shows only the desktop window): the script
  // watches for the first file and answers with the second. Without an
  // answer the GDI copy is kept instead.
  std::wstring dir = win::Widen(artifacts);
  CloseHandle(CreateFileW((dir + L"\\menu-open").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          0, nullptr));
  bool shot = testsupport::WaitUntil(
      [&] { return GetFileAttributesW((dir + L"\\shot-taken").c_str()) != INVALID_FILE_ATTRIBUTES; },
      10s);
  if (!shot) {
    EXPECT_TRUE(screenshot(dir + L"\\tray-icon-and-menu.bmp"));
  }

  // Up from no selection picks the last row, "Quit Pellix Files".
  SetForegroundWindow(menu);
  key(VK_UP);
  key(VK_RETURN);
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return !actions.empty(); }));
  EXPECT_EQ(actions[0], "quit");
}

}  // namespace
}  // namespace pellix::tray
