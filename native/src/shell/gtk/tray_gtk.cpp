/*
 * Shows a tray icon through an application indicator and reports clicks on its menu entries by
 * their ids. The backend first makes menu items, each owning one GTK widget; create_icon() then
 * writes the image to a folder, wraps the spec in a GtkTrayIcon and has build() assemble menu and
 * indicator. An activated widget is mapped back to its id and passed to the spec's callback. The
 * caller owns the icon, while the backend keeps a weak reference for lookup by id. The icon's
 * destructor removes the indicator, the menu and the image folder.
 */
#include "shell/gtk/tray_gtk.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace morvid::shell::gtk {

namespace {

namespace fs = std::filesystem;

// Takes over the error and frees it once the text is copied. A null error, or one without a
// message, gives the fallback.
std::string take_error(GError* error, const std::string& fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

class GtkTrayMenuItem : public TrayMenuItem {
 public:
  // A new widget has a floating reference; sinking it makes this object an owner, so the widget
  // lives on whether or not it is in a menu.
  GtkTrayMenuItem(std::string id, GtkWidget* widget) : id_(std::move(id)), widget_(widget) { g_object_ref_sink(widget_); }
  ~GtkTrayMenuItem() override { g_object_unref(widget_); }
  std::string id() const override { return id_; }
  Status set_text(std::string_view text) override {
    if (!GTK_IS_MENU_ITEM(widget_)) return make_error("a separator has no text");
    // The copy supplies the terminating zero that a string_view does not promise.
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), std::string(text).c_str());
    return {};
  }
  GtkWidget* widget() const { return widget_; }

 private:
  std::string id_;
  GtkWidget* widget_;
};

// Two-step construction: build() must succeed before the icon is used, because it creates the
// indicator that set_tooltip() works on. The destructor also copes with a build that stopped
// halfway, since both pointers start as null.
class GtkTrayIcon : public TrayIcon {
 public:
  GtkTrayIcon(TrayIconSpec spec, fs::path icon_dir) : spec_(std::move(spec)), icon_dir_(std::move(icon_dir)) {}
  ~GtkTrayIcon() override {
    if (indicator_) {
      // Passive status hides the icon first, without relying on the unref below being the last
      // one.
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (menu_) g_object_unref(menu_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(icon_dir_, ec);
  }

  Status build() {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& item : spec_.menu) {
      // Items arrive through the general interface; one made by a different backend has no GTK
      // widget to append and gives null here.
      auto* gtk_item = dynamic_cast<GtkTrayMenuItem*>(item.get());
      if (gtk_item == nullptr) return make_error("tray menu item of another backend");
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_item->widget());
      // Separators and entries without an id are shown but get no handler.
      if (GTK_IS_SEPARATOR_MENU_ITEM(gtk_item->widget()) || item->id().empty()) continue;
      ids_[gtk_item->widget()] = item->id();
      g_signal_connect(gtk_item->widget(), "activate", G_CALLBACK(&GtkTrayIcon::on_activate), this);
    }
    gtk_widget_show_all(menu_);
    // "morvid-tray" is an icon name without extension, looked up in icon_dir_. It must match the
    // morvid-tray.png that write_icon() puts there.
    indicator_ = app_indicator_new_with_path(spec_.id.c_str(), "morvid-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir_.c_str());
    if (indicator_ == nullptr) return make_error("the tray indicator could not be created");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    return set_tooltip(spec_.tooltip);
  }

  std::string id() const override { return spec_.id; }

  // The indicator's title is what status-notifier hosts show as its tooltip.
  Status set_tooltip(std::string_view text) override {
    app_indicator_set_title(indicator_, std::string(text).c_str());
    return {};
  }

 private:
  // GTK passes the widget and the icon pointer given at connect time; the map turns the widget
  // into the id that the callback expects.
  static void on_activate(GtkWidget* widget, gpointer self) {
    auto* icon = static_cast<GtkTrayIcon*>(self);
    auto it = icon->ids_.find(widget);
    if (it != icon->ids_.end() && icon->spec_.on_menu_event) icon->spec_.on_menu_event(it->second);
  }

  TrayIconSpec spec_;
  fs::path icon_dir_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<GtkWidget*, std::string> ids_;
};

// The indicator takes its image from a file; the decoded image is written to a private folder.
Result<fs::path> write_icon(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  // Decoding serves as a check only: the pixbuf goes away with the loader, and the original PNG
  // bytes are what is written below.
  const bool decoded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, error ? nullptr : &error) &&
                       gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  g_object_unref(loader);
  if (!decoded) return make_error("the tray image could not be decoded: " + take_error(error, "not a PNG image"));

  const char* runtime = g_get_user_runtime_dir();
  // The process id keeps running processes apart: process 4711 uses morvid-tray-4711. Without a
  // runtime directory the temporary folder is used.
  fs::path dir = fs::path(runtime && *runtime ? runtime : g_get_tmp_dir()) / ("morvid-tray-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error("the tray image folder could not be created: " + ec.message());
  std::ofstream out(dir / "morvid-tray.png", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // Closing flushes the buffer, so the check that follows also catches an error that shows up only
  // then, such as a full disk.
  out.close();
  if (!out) return make_error("the tray image could not be written to " + dir.string());
  return dir;
}

class GtkTrayBackend : public TrayBackend {
 public:
  Result<std::shared_ptr<TrayMenuItem>> create_menu_item(const TrayMenuEntry& entry) override {
    GtkWidget* widget = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
    if (widget == nullptr) return make_error("the tray menu entry could not be created");
    gtk_widget_set_sensitive(widget, entry.enabled);
    return std::shared_ptr<TrayMenuItem>(std::make_shared<GtkTrayMenuItem>(entry.id, widget));
  }

  Result<std::shared_ptr<TrayIcon>> create_icon(const TrayIconSpec& spec) override {
    auto dir = write_icon(spec.png);
    if (!dir) return std::move(dir).take_error();
    auto icon = std::make_shared<GtkTrayIcon>(spec, *dir);
    // On failure the only shared pointer to the icon is dropped, and its destructor clears away
    // the folder and whatever was built. The icon is registered only after this point.
    if (auto built = icon->build(); !built) return std::move(built).take_error();
    icons_[spec.id] = icon;
    return std::shared_ptr<TrayIcon>(icon);
  }

  std::shared_ptr<TrayIcon> icon_by_id(std::string_view id) override {
    auto it = icons_.find(std::string(id));
    // lock() gives null once the owner has dropped the icon; the expired entry stays in the map
    // until an icon with the same id replaces it.
    return it == icons_.end() ? nullptr : it->second.lock();
  }

 private:
  std::map<std::string, std::weak_ptr<GtkTrayIcon>> icons_;
};

}  // namespace

std::unique_ptr<TrayBackend> make_gtk_tray_backend() { return std::make_unique<GtkTrayBackend>(); }

}  // namespace morvid::shell::gtk
