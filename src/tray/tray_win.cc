// The Windows tray: one notification-area icon (Shell_NotifyIconW) owned by
// a hidden window on the tray loop's thread, and a popup menu built from
// the rows each time it opens.
//
// Rows, icon and tooltip live in this object under its lock, so they may be
// changed from any thread; a change to the icon or tooltip is posted to the
// window, which hands it to the shell on its own thread. Menus are built
// when they open, so a hidden row simply is not in it.
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <mutex>

#include "base/win/wide.h"
#include "tray/controller_internal.h"

namespace pellix::tray::detail {
namespace {

constexpr UINT kTrayMessage = WM_APP + 1;  // from the shell: a click on the icon
constexpr UINT kUpdateIcon = WM_APP + 2;   // icon or tooltip changed
constexpr UINT kQuitMessage = WM_APP + 3;  // end the tray loop
constexpr UINT kIconID = 1;
constexpr const wchar_t* kWindowClass = L"PellixFilesTray";

struct rowState {
  std::wstring title = L" ";
  bool enabled = true;
  bool visible = false;
  bool separator = false;
  std::function<void()> click;
};

// A handle to the best image of a Windows icon file for the given size.
HICON iconFromFile(const std::string& bytes, int size) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 6 || p[2] != 1 || p[3] != 0) return nullptr;
  size_t count = p[4] | (p[5] << 8);
  auto u32 = [&](size_t at) -> uint32_t {
    return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
  };
  size_t best = SIZE_MAX;
  int best_w = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t e = 6 + i * 16;
    if (e + 16 > bytes.size()) return nullptr;
    int w = p[e] == 0 ? 256 : p[e];
    // The exact size, else the smallest larger one, else the largest.
    bool better = best == SIZE_MAX || (w == size) ||
                  (best_w != size && ((w > size && (best_w < size || w < best_w)) ||
                                      (w < size && best_w < size && w > best_w)));
    if (better) {
      best = i;
      best_w = w;
    }
  }
  if (best == SIZE_MAX) return nullptr;
  size_t e = 6 + best * 16;
  uint32_t len = u32(e + 8), off = u32(e + 12);
  if (off > bytes.size() || len > bytes.size() - off) return nullptr;
  return CreateIconFromResourceEx(const_cast<PBYTE>(p + off), len, TRUE, 0x00030000, size, size,
                                  LR_DEFAULTCOLOR);
}

class winBackend;

class winRow : public trayRow {
 public:
  winRow(winBackend* b, size_t index) : b_(b), index_(index) {}
  void OnClick(std::function<void()> fn) override;
  void Disable() override;
  void Enable() override;
  void Hide() override;
  void SetTitle(const std::string& title) override;
  void SetTooltip(const std::string&) override {}  // Windows menus have no per-row tooltips
  void Show() override;

 private:
  void change(const std::function<void(rowState&)>& fn);
  winBackend* b_;
  size_t index_;
};

class winBackend : public trayBackend {
 public:
  ~winBackend() override {
    for (HICON i : old_icons_) DestroyIcon(i);
    if (icon_) DestroyIcon(icon_);
  }

  trayRow* AddItem() override {
    std::lock_guard<std::mutex> g(mu_);
    rows_.push_back(rowState{});
    objs_.push_back(std::make_unique<winRow>(this, rows_.size() - 1));
    return objs_.back().get();
  }

  void AddSeparator() override {
    std::lock_guard<std::mutex> g(mu_);
    rowState s;
    s.separator = true;
    rows_.push_back(std::move(s));
  }

  void Quit() override {
    HWND hwnd;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (quit_) return;
      quit_ = true;
      hwnd = hwnd_;
    }
    // Sent, not posted: a sent message reaches the window even while its
    // menu runs a modal loop, and this call does not wait for it.
    if (hwnd) SendNotifyMessageW(hwnd, kQuitMessage, 0, 0);
  }

  Error Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &winBackend::wndProc;
    wc.hInstance = inst;
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);  // a second tray in one process finds it registered
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    HWND hwnd = CreateWindowExW(0, kWindowClass, L"Pellix Files", WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, inst, this);
    if (!hwnd) {
      return Error::New("the tray window could not be created (error " +
                        std::to_string(GetLastError()) + ")");
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      hwnd_ = hwnd;
    }
    addIcon();
    if (on_ready) on_ready();
    bool quit_early;
    {
      std::lock_guard<std::mutex> g(mu_);
      quit_early = quit_;
    }
    if (quit_early) DestroyWindow(hwnd);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      hwnd_ = nullptr;
      quit_ = true;
    }
    if (on_exit) on_exit();
    return Error();
  }

  void SetLog(LineFunc log) override { log_ = std::move(log); }

  void SetTemplateIcon(const std::string&, const std::string& regular) override {
    HICON icon = iconFromFile(regular, GetSystemMetrics(SM_CXSMICON));
    if (!icon) {
      if (log_) log_("the tray icon image could not be read");
      return;
    }
    std::lock_guard<std::mutex> g(mu_);
    if (icon_) old_icons_.push_back(icon_);
    icon_ = icon;
    if (hwnd_) PostMessageW(hwnd_, kUpdateIcon, 0, 0);
  }

  void SetTooltip(const std::string& tooltip) override {
    std::wstring w = win::Widen(tooltip);
    if (w.size() > 127) w.resize(127);
    std::lock_guard<std::mutex> g(mu_);
    tip_ = w;
    if (hwnd_) PostMessageW(hwnd_, kUpdateIcon, 0, 0);
  }

  // For winRow.
  void changeRow(size_t index, const std::function<void(rowState&)>& fn) {
    std::lock_guard<std::mutex> g(mu_);
    if (index < rows_.size()) fn(rows_[index]);
  }

 private:
  NOTIFYICONDATAW iconData(UINT flags) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_;
    nid.uID = kIconID;
    nid.uFlags = flags;
    nid.uCallbackMessage = kTrayMessage;
    std::lock_guard<std::mutex> g(mu_);
    nid.hIcon = icon_ ? icon_ : LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    wcsncpy(nid.szTip, tip_.c_str(), 127);
    return nid;
  }

  void addIcon() {
    NOTIFYICONDATAW nid = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    added_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    if (!added_ && log_) {
      log_("the tray icon could not be shown yet; it will be once the taskbar is there");
    }
  }

  void updateIcon() {
    if (!added_) {
      addIcon();
    } else {
      NOTIFYICONDATAW nid = iconData(NIF_ICON | NIF_TIP);
      Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
    std::vector<HICON> old;
    {
      std::lock_guard<std::mutex> g(mu_);
      old.swap(old_icons_);
    }
    for (HICON i : old) DestroyIcon(i);
  }

  void showMenu() {
    HMENU menu = CreatePopupMenu();
    {
      std::lock_guard<std::mutex> g(mu_);
      for (size_t i = 0; i < rows_.size(); ++i) {
        const rowState& r = rows_[i];
        if (r.separator) {
          AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else if (r.visible) {
          AppendMenuW(menu, MF_STRING | (r.enabled ? 0 : MF_GRAYED), i + 1, r.title.c_str());
        }
      }
    }
    POINT pt{};
    GetCursorPos(&pt);
    // The menu closes when the user clicks elsewhere only if our window is
    // in the foreground while it is open.
    SetForegroundWindow(hwnd_);
    menu_open_ = true;
    UINT cmd = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                                pt.x, pt.y, 0, hwnd_, nullptr));
    menu_open_ = false;
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (quit_pending_) {
      DestroyWindow(hwnd_);
      return;
    }
    if (cmd == 0) return;
    std::function<void()> click;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (cmd - 1 < rows_.size()) click = rows_[cmd - 1].click;
    }
    if (click) click();
  }

  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<winBackend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case kTrayMessage:
        if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_LBUTTONUP ||
            LOWORD(lp) == WM_CONTEXTMENU) {
          self->showMenu();
        }
        return 0;
      case kUpdateIcon:
        self->updateIcon();
        return 0;
      case kQuitMessage:
        // An open menu closes first; the window goes once it has.
        if (self->menu_open_) {
          self->quit_pending_ = true;
          EndMenu();
        } else {
          DestroyWindow(hwnd);
        }
        return 0;
      case WM_ENDSESSION:
        if (wp) DestroyWindow(hwnd);  // log-off or shut-down: stop cleanly
        return 0;
      case WM_DESTROY: {
        NOTIFYICONDATAW nid = self->iconData(0);
        Shell_NotifyIconW(NIM_DELETE, &nid);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        PostQuitMessage(0);
        return 0;
      }
      default:
        if (msg == self->taskbar_created_ && msg != 0) {
          self->added_ = false;
          self->addIcon();
          return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  std::mutex mu_;
  std::vector<rowState> rows_;
  std::vector<std::unique_ptr<winRow>> objs_;
  HICON icon_ = nullptr;
  std::vector<HICON> old_icons_;
  std::wstring tip_;
  HWND hwnd_ = nullptr;
  bool quit_ = false;
  bool added_ = false;  // loop thread only
  bool menu_open_ = false;  // loop thread only
  bool quit_pending_ = false;  // loop thread only
  UINT taskbar_created_ = 0;
  LineFunc log_;
};

void winRow::change(const std::function<void(rowState&)>& fn) { b_->changeRow(index_, fn); }
void winRow::OnClick(std::function<void()> fn) {
  change([&](rowState& r) { r.click = fn; });
}
void winRow::Disable() {
  change([](rowState& r) { r.enabled = false; });
}
void winRow::Enable() {
  change([](rowState& r) { r.enabled = true; });
}
void winRow::Hide() {
  change([](rowState& r) { r.visible = false; });
}
void winRow::Show() {
  change([](rowState& r) { r.visible = true; });
}
void winRow::SetTitle(const std::string& title) {
  std::wstring w = win::Widen(title);
  // "&" would underline the next letter in a Windows menu.
  std::wstring escaped;
  for (wchar_t c : w) {
    if (c == L'&') escaped += L'&';
    escaped += c;
  }
  change([&](rowState& r) { r.title = escaped; });
}

}  // namespace

std::unique_ptr<trayBackend> newNativeBackend() { return std::make_unique<winBackend>(); }

const char* regularIconType() { return "ico"; }

}  // namespace pellix::tray::detail
