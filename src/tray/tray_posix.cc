// The Linux tray: a StatusNotifierItem through libayatana-appindicator3,
// with its menu a GTK menu exported over the session bus.
//
// GTK may only be touched on the thread running its main loop. Run owns the
// default main context for its whole life, so every change made from
// another thread is queued to that loop, and one made on the loop's own
// thread happens at once. Queued changes check that the tray they were
// meant for still runs.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/text.h"
#include "tray/controller_internal.h"

namespace pellix::tray::detail {
namespace {

// What the queued changes share with the tray; only read and written on
// the loop's thread.
struct uiState {
  bool alive = false;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string icon_dir;
  int icon_serial = 0;
};

void onUI(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

class gtkRow : public trayRow {
 public:
  gtkRow(std::shared_ptr<uiState> ui, GtkWidget* item) : ui_(std::move(ui)), item_(item) {
    g_signal_connect(item_, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       auto* row = static_cast<gtkRow*>(self);
                       if (row->click_) row->click_();
                     }),
                     this);
  }
  void OnClick(std::function<void()> fn) override { click_ = std::move(fn); }
  void Disable() override { change([](GtkWidget* w) { gtk_widget_set_sensitive(w, FALSE); }); }
  void Enable() override { change([](GtkWidget* w) { gtk_widget_set_sensitive(w, TRUE); }); }
  void Hide() override { change([](GtkWidget* w) { gtk_widget_hide(w); }); }
  void Show() override { change([](GtkWidget* w) { gtk_widget_show(w); }); }
  void SetTitle(const std::string& title) override {
    change([title](GtkWidget* w) { gtk_menu_item_set_label(GTK_MENU_ITEM(w), title.c_str()); });
  }
  void SetTooltip(const std::string& tooltip) override {
    change([tooltip](GtkWidget* w) {
      gtk_widget_set_tooltip_text(w, tooltip.empty() ? nullptr : tooltip.c_str());
    });
  }

 private:
  void change(std::function<void(GtkWidget*)> fn) {
    onUI([ui = ui_, w = item_, fn = std::move(fn)] {
      if (ui->alive) fn(w);
    });
  }
  std::shared_ptr<uiState> ui_;
  GtkWidget* item_;
  std::function<void()> click_;
};

class gtkBackend : public trayBackend {
 public:
  trayRow* AddItem() override {
    GtkWidget* item = gtk_menu_item_new_with_label(" ");
    gtk_menu_shell_append(GTK_MENU_SHELL(ui_->menu), item);
    rows_.push_back(std::make_unique<gtkRow>(ui_, item));
    return rows_.back().get();
  }

  void AddSeparator() override {
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(ui_->menu), sep);
    gtk_widget_show(sep);
  }

  void Quit() override {
    std::lock_guard<std::mutex> g(mu_);
    if (quit_) return;
    quit_ = true;
    if (running_) onUI([ui = ui_] {
      if (ui->alive) gtk_main_quit();
    });
  }

  Error Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      return Error::New("the desktop cannot be reached (no display)");
    }
    g_main_context_acquire(nullptr);
    Error err = iconFolder();
    if (!err.ok()) {
      g_main_context_release(nullptr);
      return err;
    }
    ui_->alive = true;
    ui_->menu = gtk_menu_new();
    g_object_ref_sink(ui_->menu);
    // The indicator asks for the session bus and watches for the tray host
    // at once, and builds its proxy for the host on the bus it was given;
    // when the host is seen first, it has no bus yet, never registers, and
    // no icon shows. With the bus connected here, its answer comes before
    // any news of the host can.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ui_->indicator =
        app_indicator_new("pellix-files", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(ui_->indicator, ui_->icon_dir.c_str());
    app_indicator_set_title(ui_->indicator, "Pellix Files");
    {
      std::lock_guard<std::mutex> g(mu_);
      running_ = true;
    }
    if (on_ready) on_ready();
    app_indicator_set_menu(ui_->indicator, GTK_MENU(ui_->menu));
    app_indicator_set_status(ui_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    bool quit_early;
    {
      std::lock_guard<std::mutex> g(mu_);
      quit_early = quit_;
    }
    if (!quit_early) gtk_main();
    {
      std::lock_guard<std::mutex> g(mu_);
      running_ = false;
      quit_ = true;
    }
    if (on_exit) on_exit();
    ui_->alive = false;
    app_indicator_set_status(ui_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(ui_->indicator);
    gtk_widget_destroy(ui_->menu);
    g_object_unref(ui_->menu);
    std::error_code ec;
    std::filesystem::remove_all(ui_->icon_dir, ec);
    // Let the bus hear that the item went away before the context is free.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (bus != nullptr) g_object_unref(bus);
    g_main_context_release(nullptr);
    return Error();
  }

  void SetLog(LineFunc log) override { log_ = std::move(log); }

  void SetTemplateIcon(const std::string&, const std::string& regular) override {
    onUI([ui = ui_, bytes = regular, log = log_] {
      if (!ui->alive) return;
      // A new name for every image: tray hosts cache icons by name.
      std::string name = StrFormat("tray-icon-%d", ++ui->icon_serial);
      std::string file = ui->icon_dir + "/" + name + ".png";
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (!out) {
        if (log) log("the tray icon could not be written to " + file);
        return;
      }
      app_indicator_set_icon_full(ui->indicator, name.c_str(), "Pellix Files");
      std::error_code ec;
      std::filesystem::remove(
          StrFormat("%s/tray-icon-%d.png", ui->icon_dir.c_str(), ui->icon_serial - 2), ec);
    });
  }

  void SetTooltip(const std::string& tooltip) override {
    // Status notifier hosts show the title where other systems show a
    // tooltip.
    onUI([ui = ui_, tooltip] {
      if (ui->alive) app_indicator_set_title(ui->indicator, tooltip.c_str());
    });
  }

 private:
  // A private folder for the icon images the tray host reads.
  Error iconFolder() {
    std::string dir = StrFormat("%s/pellix-files-tray-%d", g_get_user_runtime_dir(),
                                static_cast<int>(getpid()));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (mkdir(dir.c_str(), 0700) != 0) {
      return Error::New("the tray icon folder " + dir + " could not be made");
    }
    ui_->icon_dir = dir;
    return Error();
  }

  std::shared_ptr<uiState> ui_ = std::make_shared<uiState>();
  std::vector<std::unique_ptr<gtkRow>> rows_;
  LineFunc log_;
  std::mutex mu_;
  bool quit_ = false;
  bool running_ = false;
};

}  // namespace

std::unique_ptr<trayBackend> newNativeBackend() { return std::make_unique<gtkBackend>(); }

const char* regularIconType() { return "png"; }

}  // namespace pellix::tray::detail
