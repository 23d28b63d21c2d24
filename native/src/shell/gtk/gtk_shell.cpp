/*
 * Runs the desktop application on GTK and WebKit. GtkShell forwards to GtkApp, whose build
 * registers the plug-ins, settles which instance is first and opens the main window, and whose run
 * holds the event loop and the clean-up after it. Pages load from the embedded assets through a
 * custom scheme and post JSON calls to on_bridge_message, which sends them to the plug-in registry
 * or the invoke handler; answers and events return as scripts evaluated in the view. GTK is
 * touched on the constructing thread alone, so work from other threads is queued through
 * run_on_main.
 */
#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <fcntl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/log.h"
#include "config/app_config.h"
#include "config/assets.h"
#include "config/window_icon.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/dialog_plugin.h"
#include "shell/gtk/option_menu.h"
#include "shell/gtk/print_view.h"
#include "shell/gtk/single_instance.h"
#include "shell/gtk/smoke_probe.h"
#include "shell/gtk/tray_gtk.h"
#include "shell/gtk/web_notifications.h"
#include "shell/plugins/install_layout.h"
#include "shell/plugins/plugin_registry.h"
#include "shell/plugins/standard_plugins.h"
#include "shell/runtime.h"

namespace morvid::shell::gtk {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kScheme = "morvid";
constexpr std::string_view kOriginPrefix = "morvid://localhost/";
constexpr const char* kOriginPattern = "morvid://localhost/*";
// Share of the volume the program's web storage may take (the database; WebKit refuses writes past it).
constexpr double kOriginStorageRatio = 0.8;

// The web view's inspector exists only in debug builds.
#ifdef NDEBUG
constexpr bool kDeveloperTools = false;
#else
constexpr bool kDeveloperTools = true;
#endif

std::string page_uri(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return std::string(kOriginPrefix) + std::string(page);
}

bool from_own_origin(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kOriginPrefix); }

// This launch's command line, for the running instance (which ignores it today).
std::vector<std::string> own_command_line() {
  // The kernel separates the arguments with zero bytes, so an empty argument survives as an empty
  // text. If the file cannot be read, the list is empty and callers must cope with that.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// The exit code that asks for a restart; the code of a restart whose exec failed.
constexpr int kRestartExitCode = 2147483647;
constexpr int kRestartFailedExitCode = 1;

// Every descriptor past the standard three is closed by the exec, also one a library
// opened without the flag (the program's own are opened close-on-exec).
void mark_descriptors_close_on_exec() {
#ifdef CLOSE_RANGE_CLOEXEC
  // Marks the whole range from 3 upwards in one call without closing anything yet, so logging
  // still works if the exec fails. Where the kernel refuses the call, the walk below does the same
  // one descriptor at a time.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  std::error_code ec;
  // Collected first and marked afterwards, so the listing is not changed while it is read. The
  // listing's own descriptor is among them, but it is closed by the time of the second loop, where
  // fcntl fails and it is passed over.
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long fd = std::strtol(name.c_str(), &end, 10);
    // The whole name must be a number: strtol alone would accept a name that merely starts with
    // digits.
    if (end != name.c_str() && *end == '\0' && fd > 2) fds.push_back(static_cast<int>(fd));
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Started with --automation (by WebKitWebDriver), the program lets a WebDriver session drive its
// main view. Never otherwise: automation would let any local process script the clinic's pages.
bool automation_requested() {
  for (const std::string& arg : own_command_line()) {
    if (arg == "--automation") return true;
  }
  return false;
}

// Empty when the directory cannot be read, for instance because it was removed after the program
// started in it.
std::string current_dir() {
  std::error_code ec;
  auto dir = fs::current_path(ec);
  return ec ? std::string() : dir.string();
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// morvid://localhost/<path>: the embedded asset (index.html for unknown paths), with its content
// type and the content security policy of the page.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  if (!from_own_origin(webkit_uri_scheme_request_get_uri(request))) {
    return finish_with_error(request, "unknown host");
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = config::serve_asset(path != nullptr ? path : "/");
  if (!asset) return finish_with_error(request, "not found");

  // Copies the asset's bytes: WebKit may read the stream after this function has returned and the
  // asset has gone.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", asset->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds what it still needs, so the references taken here are given up; leaving one
  // out would leak the data of each load.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Runs a queued task once. An exception must not travel through GLib's C frames, so it ends here
// and is logged. Returning G_SOURCE_REMOVE drops the source, and GLib then calls delete_boxed to
// free the task.
gboolean run_boxed(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (const std::exception& e) {
    log::print_stderr(std::string("[Morvid] main-loop task failed: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

void delete_boxed(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Every window of the program shows the compiled-in icon (the pixel data is static).
void set_default_window_icon() {
  const auto rgba = config::window_icon_rgba();
  // Four bytes a pixel make the row length, so a 64-pixel icon would have rows of 256 bytes. No
  // release function is passed, because the pixels are not the pixbuf's to free.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::kWindowIconSize,
                                             config::kWindowIconSize, config::kWindowIconSize * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

// Answers still queued on the session bus (the tray menu's reply to its Quit entry) go out
// before the process ends.
void flush_session_bus() {
  // Without a named bus GLib may search for one or try to start one, which is pointless at the end
  // of the program.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
  // GLib shares one session connection within the process, so flushing this one also sends what
  // other code queued on it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace

// One window with its web view. GTK's signals and pending replies hold plain pointers to it, so
// GtkApp keeps the object after the window is destroyed and on_destroy clears the two widget
// pointers; the methods check them and then do nothing.
class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  void show() override {
    if (window_) gtk_widget_show(window_);
  }
  void hide() override {
    if (window_) gtk_widget_hide(window_);
  }
  void unminimize() override {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void set_focus() override {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  }
  // Asks the window to close, as its close button does (the run-event callback may keep it).
  void close() override {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  }
  bool is_visible() const override { return window_ != nullptr && gtk_widget_get_visible(window_); }
  Status print() override;

  void evaluate(const std::string& script) {
    if (view_) webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  GtkApp& app_;
  const std::string label_;
  GtkWidget* window_ = nullptr;  // null once destroyed; the object itself is kept for late replies
  WebKitWebView* view_ = nullptr;
  // Counts committed page loads, so that an answer to a page that has gone is dropped.
  std::uint64_t page_generation_ = 0;
  bool probed_ = false;
};

// The application behind the shell. The order is fixed: builder steps, build, then run. What other
// threads may reach is guarded by two mutexes, one for the window list and one for the state of
// the loop; the rest belongs to the main thread.
class GtkApp final : public AppHandle {
 public:
  // The constructing thread becomes the main thread, so the object has to be created on the thread
  // that later calls build and run.
  GtkApp() : runtime_(std::make_unique<Runtime>()), main_thread_(std::this_thread::get_id()) {}
  // Called here and not left to the base class: the managed records live in AppHandle and would
  // otherwise be released after the runtime, which is a member of this class and goes first.
  ~GtkApp() override { shutdown(); }

  // ---- AppHandle ----

  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // The script is made on the caller's thread, so the payload need not outlive the call. The
    // windows are listed when the task runs, and success means that the event was handed over, not
    // that a page has handled it.
    std::string script = event_script(event, payload);
    run_on_main([this, script = std::move(script)] {
      for (GtkWindowImpl* w : live_windows()) w->evaluate(script);
    });
    return {};
  }

  Runtime& runtime() override { return *runtime_; }

  void run_on_main(std::function<void()> fn) override {
    // On the main thread fn runs inside this call, so it may overtake tasks that other threads
    // have already queued, and its exceptions reach the caller.
    if (std::this_thread::get_id() == main_thread_) {
      fn();
      return;
    }
    // Default priority, not idle priority, keeps answers and events from waiting behind redrawing.
    // Tasks of equal priority run in the order they were queued.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_boxed, new std::function<void()>(std::move(fn)), delete_boxed);
  }

  Window* window(std::string_view label) override {
    std::lock_guard lock(windows_mutex_);
    for (auto& w : windows_) {
      // Destroyed windows remain in the list with a null widget, so they are skipped and their
      // label can be used again.
      if (w->window_ != nullptr && w->label_ == label) return w.get();
    }
    return nullptr;
  }

  Result<Window*> create_window(const WindowSpec& spec) override {
    if (std::this_thread::get_id() != main_thread_) return make_error("windows are created on the event-loop thread");
    if (web_context_ == nullptr) return make_error("the application is not built yet");
    if (window(spec.label) != nullptr) return make_error("a window with label `" + spec.label + "` already exists");
    return open_window(spec);
  }

  // The tray: an Ayatana indicator (shell/gtk/tray_gtk.h), built by the setup hook.
  TrayBackend* tray_backend() override { return tray_.get(); }

  void exit(int code) override {
    // May be called from any thread. Before the loop exists the request is just recorded, and run
    // finds it under the same mutex, so it cannot slip between the check and the creation of the
    // loop.
    std::lock_guard lock(loop_mutex_);
    exit_code_ = code;
    exit_requested_ = true;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  // The restart leaves the event loop like any other end (exit code
  // 2147483647 asks for it), runs the ordinary exit clean-up, and only then starts the new image.
  void restart() override {
    {
      // The lock ends with this block because exit takes the same mutex, which is not recursive;
      // holding it across the call would deadlock.
      std::lock_guard lock(loop_mutex_);
      restart_requested_ = true;
    }
    exit(kRestartExitCode);
  }

  // ---- builder steps ----

  void add_plugin(Plugin plugin) { plugins_.push_back(std::move(plugin)); }
  void set_invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }
  void set_setup_hook(SetupHook hook) { setup_ = std::move(hook); }

  Status build(const config::AppContext& context) {
    context_ = context;
    // The operations are registered before the plug-ins' own build hooks run, and the dialogs
    // share the fs scope created here, so a picked path counts for the file operations too.
    plugin_services_ = plugins::add_standard_operations(registry_, *this, context_);
    add_dialog_operations(registry_, plugin_services_->scope, [this]() -> GtkWindow* {
      auto* main = static_cast<GtkWindowImpl*>(window(context_.window.label));
      return main != nullptr ? GTK_WINDOW(main->window_) : nullptr;
    });
    for (const Plugin& p : plugins_) {
      if (p.name == kPluginSingleInstance) {
        second_instance_ = p.on_second_instance;
        auto role = take_single_instance();
        if (!role) return std::move(role).take_error();
        if (*role == SingleInstance::Role::Second) {
          // _Exit runs neither destructors nor exit handlers and does not flush the streams, so
          // buffered output has to be written out first.
          std::fflush(nullptr);
          std::_Exit(0);
        }
      }
      registry_.add_plugin(p.name);
      if (p.on_build) {
        if (auto s = p.on_build(*this); !s) return s;
      }
    }
    // Comes after the plug-ins, so a second launch can hand over and end without opening the
    // display. The icon and the windows below need GTK to be initialised.
    if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display");
    set_default_window_icon();
    // Must be known before the web context is made and the main window opened, since both read it.
    automation_ = automation_requested();
    if (auto s = make_web_context(); !s) return s;

    WindowSpec main;
    main.label = context_.window.label;
    main.url = context_.window.page;
    main.title = context_.window.title;
    main.width = context_.window.width;
    main.height = context_.window.height;
    main.min_width = context_.window.min_width;
    main.min_height = context_.window.min_height;
    auto created = open_window(main);
    if (!created) return std::move(created).take_error();
    return {};
  }

  int run(RunEventHandler on_event) {
    on_event_ = std::move(on_event);
    {
      std::lock_guard lock(loop_mutex_);
      // An exit asked for during build ends the run here, before the setup hook and without any
      // run event.
      if (exit_requested_) return exit_code_;
      loop_ = g_main_loop_new(nullptr, FALSE);
    }
    // Queued rather than called, so the setup hook runs inside the loop and can already quit it.
    g_idle_add_full(G_PRIORITY_DEFAULT, on_loop_ready, this, nullptr);
    // A session logout sends SIGTERM, a terminal ^C SIGINT: both end the program the ordinary way.
    const guint on_term = g_unix_signal_add(SIGTERM, on_end_signal, this);
    const guint on_int = g_unix_signal_add(SIGINT, on_end_signal, this);
    g_main_loop_run(loop_);
    g_source_remove(on_term);
    g_source_remove(on_int);

    int code;
    {
      std::lock_guard lock(loop_mutex_);
      code = exit_code_;
    }
    RunEvent exit_event;
    exit_event.kind = RunEvent::Kind::Exit;
    exit_event.exit_code = code;
    // The callback is still installed for the Exit event and cleared right after it, so destroying
    // the remaining windows below sends no Destroyed events after Exit.
    dispatch(exit_event);
    on_event_ = nullptr;
    // Works on a copy of the list: destroying a window enters on_destroy, which takes the windows
    // mutex itself.
    for (GtkWindowImpl* w : live_windows()) gtk_widget_destroy(w->window_);
    flush_session_bus();
    // Given up before a restart, or the new image would find the guard held and take itself for a
    // second launch.
    guard_.release();
    bool restart;
    {
      std::lock_guard lock(loop_mutex_);
      restart = restart_requested_;
    }
    if (restart) return start_new_image();
    return code;
  }

  // After the clean-up: nothing of this image may reach the next one but the command line.
  static int start_new_image() {
    // After an update this is the installed version (shell/plugins/install_layout.h).
    const std::string program = plugins::launch_executable().string();
    std::vector<std::string> args = own_command_line();
    // A program expects at least its own name as first argument, so an unreadable command line is
    // replaced by that alone.
    if (args.empty()) args.emplace_back("morvid");
    std::vector<char*> argv;
    // These pointers lead into the texts of args, which therefore must stay unchanged and alive
    // until the exec. The array ends with a null pointer, as execv requires.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    log::info("morvid_shell", "[Morvid] restarting: " + program);
    // A successful exec throws away whatever still sits in the stream buffers, the line just
    // logged included.
    std::fflush(nullptr);
    mark_descriptors_close_on_exec();
    ::execv(program.c_str(), argv.data());
    // Saved at once, because logging may change errno. Reaching this line means that the exec
    // failed, since a successful one does not return.
    const int err = errno;
    log::print_stderr(std::string("[Morvid] restart failed: ") + std::strerror(err));
    std::fflush(nullptr);
    return kRestartFailedExitCode;
  }

  // GLib calls this from the main loop and not from the signal itself, so logging and locking are
  // allowed here.
  static gboolean on_end_signal(gpointer data) {
    log::info("morvid_shell", "[Morvid] ending on a termination signal");
    static_cast<GtkApp*>(data)->exit(0);
    // The source stays installed, so that run can remove it by its number afterwards and a second
    // signal is still handled.
    return G_SOURCE_CONTINUE;
  }

  // ---- signal handlers ----

  static gboolean on_loop_ready(gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    // Setup comes before Ready, so the callback sees an application whose setup hook has finished.
    if (app->setup_) app->setup_(*app);
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    app->dispatch(ready);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkWindowImpl*>(data);
    RunEvent event;
    event.kind = RunEvent::Kind::CloseRequested;
    event.window_label = w->label_;
    w->app_.dispatch(event);
    // TRUE stops GTK's default handling, which would destroy the window; the callback can hide it
    // instead and keep the page running.
    return event.prevent_close ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkWindowImpl*>(data);
    {
      // The pointers are cleared before the event goes out, so a callback that looks up this label
      // no longer finds the window. The lock ends first, because such a lookup takes it again.
      std::lock_guard lock(w->app_.windows_mutex_);
      w->window_ = nullptr;
      w->view_ = nullptr;
    }
    RunEvent event;
    event.kind = RunEvent::Kind::Destroyed;
    event.window_label = w->label_;
    w->app_.dispatch(event);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
    auto* w = static_cast<GtkWindowImpl*>(data);
    // Counted at the commit, the moment the old document is replaced. From then on answers to its
    // calls no longer match.
    if (load_event == WEBKIT_LOAD_COMMITTED) ++w->page_generation_;
    // The probe runs once, in the main window, and not again when the page is reloaded.
    if (load_event == WEBKIT_LOAD_FINISHED && !w->probed_ && w->label_ == w->app_.context_.window.label &&
        smoke_probe_requested()) {
      w->probed_ = true;
      w->evaluate(smoke_probe_script());
    }
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<GtkWindowImpl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    // The handler gets a view into this text, so the text is freed only after it returns.
    w->app_.on_bridge_message(*w, text != nullptr ? std::string_view(text) : std::string_view());
    g_free(text);
  }

  static gboolean on_instance_socket(gint, GIOCondition, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    // The launch is accepted even when no handler is installed; otherwise the waiting connection
    // would keep the socket readable and wake the loop again and again.
    if (auto launch = app->guard_.accept_launch(); launch && app->second_instance_) {
      app->second_instance_(*app, launch->args, launch->cwd);
    }
    return G_SOURCE_CONTINUE;
  }

 private:
  void dispatch(RunEvent& event) {
    if (on_event_) on_event_(*this, event);
  }

  std::vector<GtkWindowImpl*> live_windows() {
    std::lock_guard lock(windows_mutex_);
    std::vector<GtkWindowImpl*> out;
    for (auto& w : windows_) {
      if (w->window_ != nullptr) out.push_back(w.get());
    }
    return out;
  }

  Result<SingleInstance::Role> take_single_instance() {
    auto dir = SingleInstance::runtime_dir();
    if (!dir) return std::move(dir).take_error();
    auto role = guard_.acquire(*dir, LaunchRequest{own_command_line(), current_dir()});
    // The first instance alone listens. Launches that arrive before the loop runs wait on the
    // socket until then.
    if (role && *role == SingleInstance::Role::First) {
      g_unix_fd_add(guard_.listen_fd(), G_IO_IN, on_instance_socket, this);
    }
    return role;
  }

  Status make_web_context() {
    auto data = app_data_dir();
    if (!data) return std::move(data).take_error();
    const fs::path web = *data / "webview";
    const std::string data_dir = web.string();
    const std::string cache_dir = (web / "cache").string();
    // The clinic's whole database lives in this origin's IndexedDB: WebKit's default origin quota
    // (1 GiB) is less than a large clinic's records, and past it every write fails.
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), "origin-storage-ratio",
        kOriginStorageRatio, nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps its own reference to the manager.
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(web_context_, kScheme, on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // As a secure scheme the pages count as a secure context, like HTTPS, which several web
    // interfaces demand. The line after it lets the scheme take part in cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    grant_web_notifications(web_context_, kOriginPrefix.data());
    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    return {};
  }

  // A WebDriver session drives the main window's view; it asks for that view when it starts.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Morvid");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    // Null when the main window is not open, and the session then gets no view from here.
    auto* main = static_cast<GtkWindowImpl*>(app->window(app->context_.window.label));
    return main != nullptr ? main->view_ : nullptr;
  }

  Result<Window*> open_window(const WindowSpec& spec) {
    auto impl = std::make_unique<GtkWindowImpl>(*this, spec.label);
    GtkWindowImpl* w = impl.get();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(window);
    gtk_window_set_title(gw, spec.title.c_str());
    gtk_window_set_default_size(gw, spec.width, spec.height);
    // The minimum size is set if either side asks for one; a side left at 0 is passed on as 0.
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = spec.min_width;
      geometry.min_height = spec.min_height;
      gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(gw, spec.resizable);
    gtk_window_set_decorated(gw, spec.decorations);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
    gtk_window_set_focus_on_map(gw, spec.focused);
    if (spec.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);

    // The bridge: the script defines window.__MORVID__ in pages of our own origin only.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The pattern list ends with a null pointer. Together with the top-frame setting it keeps the
    // bridge out of foreign pages and of frames inside our own.
    const char* allow[] = {kOriginPattern, nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    std::string signal = std::string("script-message-received::") + kMessageHandlerName;
    // Connected before the handler is registered below, so no message can arrive without a
    // listener. The part after "::" limits the signal to our handler's name.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), w);
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandlerName);

    // Just the main view is handed to a WebDriver session; WebKit takes this property at
    // construction, which is why the view is made with g_object_new.
    const gboolean automated = automation_ && spec.label == context_.window.label;
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                              content, "is-controlled-by-automation", automated, nullptr));
    g_object_unref(content);
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                kDeveloperTools);
    gtk_container_add(GTK_CONTAINER(window), view);

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), w);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
    route_web_notifications(WEBKIT_WEB_VIEW(view), kOriginPrefix.data());
    route_page_print(WEBKIT_WEB_VIEW(view), gw);
    route_option_menus(WEBKIT_WEB_VIEW(view));

    {
      std::lock_guard lock(windows_mutex_);
      // The widgets are published together with the list entry under the lock. The list holds
      // owning pointers, so w, already given to the signals above, stays valid when the list
      // grows.
      w->window_ = window;
      w->view_ = WEBKIT_WEB_VIEW(view);
      windows_.push_back(std::move(impl));
    }
    // Loading starts last: the scheme, the bridge and the signals are in place by then, and the
    // page's first call finds view_ set.
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_uri(spec.url).c_str());
    gtk_widget_show(view);
    if (spec.visible) {
      gtk_widget_show(window);
      if (spec.focused) gtk_window_present(gw);
    }
    return static_cast<Window*>(w);
  }

  // One message of a page: {"id":<n>,"cmd":"…","args":{…}}. Plug-in operations stay in the
  // shell; every other name goes to the invoke handler.
  void on_bridge_message(GtkWindowImpl& w, std::string_view text) {
    // Only pages of the program's own origin may call the native side.
    if (w.view_ == nullptr || !from_own_origin(webkit_web_view_get_uri(w.view_))) return;
    // Parsing with exceptions off gives a discarded value for bad text, which is no object and so
    // ends at the next check.
    json msg = json::parse(text, nullptr, false);
    if (!msg.is_object()) return;
    auto id = msg.find("id");
    // Without a number there is no call to answer, so the message is dropped silently. From here
    // on each failure is reported to the page.
    if (id == msg.end() || !id->is_number()) return;

    GtkWindowImpl* target = &w;
    const std::uint64_t generation = w.page_generation_;
    // May run on any thread, so it touches the window only inside the main-thread task. The id is
    // copied, because msg is gone when a late answer comes.
    auto reply = [this, target, generation, call_id = *id](Result<nlohmann::ordered_json> out) {
      std::string script = out ? settle_script(call_id, true, *out)
                               : settle_script(call_id, false, nlohmann::ordered_json(out.error()));
      run_on_main([target, generation, script = std::move(script)] {
        // The page's call numbers start at 1 again after a reload. If call 3 arrived in generation
        // 1 and the page has since reloaded to generation 2, its answer is dropped; otherwise it
        // could settle the new page's own call 3.
        if (target->page_generation_ == generation) target->evaluate(script);
      });
    };

    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return reply(make_error("invalid call: cmd must be a text"));
    // Moved out, not copied: a file write's data is megabytes of text.
    json args = json::object();
    // A null counts as missing, so handlers get an empty object in both cases. Other types are
    // passed on as they are.
    if (auto given = msg.find("args"); given != msg.end() && !given->is_null()) args = std::move(*given);
    const std::string name = cmd->get<std::string>();

    // A name such as "plugin:dialog|open" is taken apart here and goes to the registry, even when
    // no invoke handler is installed.
    if (auto plugin = plugins::parse_plugin_command(name)) {
      // Plug-ins answer with plain JSON, whose members are sorted, so the conversion keeps that
      // sorted order. An error passes through unchanged.
      plugins::PluginReply plugin_reply = [reply](Result<json> out) {
        if (out) return reply(nlohmann::ordered_json(*out));
        reply(std::move(out).take_error());
      };
      return registry_.call(*this, w.label_, *plugin, std::move(args), plugin_reply);
    }
    if (!invoke_) return reply(make_error("no command handler is installed"));
    invoke_(*this, InvokeRequest{name, std::move(args), target, reply});
  }

  friend class GtkWindowImpl;

  // Declared first and therefore destroyed last among these members, so the runtime outlives those
  // that may still use it.
  std::unique_ptr<Runtime> runtime_;
  const std::thread::id main_thread_;
  std::unique_ptr<TrayBackend> tray_ = make_gtk_tray_backend();
  config::AppContext context_;

  std::vector<Plugin> plugins_;
  plugins::PluginRegistry registry_;
  std::shared_ptr<plugins::PluginServices> plugin_services_;
  InvokeHandler invoke_;
  SetupHook setup_;
  RunEventHandler on_event_;
  SecondInstanceHandler second_instance_;
  SingleInstance guard_;

  WebKitWebContext* web_context_ = nullptr;
  bool automation_ = false;
  // Guards the list and the writes to each window's two widget pointers. It is not recursive, so
  // callbacks and GTK calls that may come back here are made without it.
  std::mutex windows_mutex_;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows_;

  // Guards the five fields below it: exit and restart may come from any thread while run reads
  // them.
  std::mutex loop_mutex_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool exit_requested_ = false;
  bool restart_requested_ = false;
};

// Opens the print dialog and answers at once; the page prints when the dialog is answered.
Status GtkWindowImpl::print() {
  // Both pointers are cleared together when the window is destroyed, so a late request gets an
  // error instead of a dialog without a page.
  if (view_ == nullptr || window_ == nullptr) return make_error("the window is closed");
  print_web_view(view_, GTK_WINDOW(window_));
  return {};
}

GtkShell::GtkShell() : app_(std::make_unique<GtkApp>()) {}
// Defined here, where GtkApp is a complete type, because destroying the owned application needs
// its destructor.
GtkShell::~GtkShell() = default;

AppHandle& GtkShell::app() { return *app_; }
void GtkShell::plugin(Plugin plugin) { app_->add_plugin(std::move(plugin)); }
void GtkShell::invoke_handler(InvokeHandler handler) { app_->set_invoke_handler(std::move(handler)); }
void GtkShell::setup(SetupHook hook) { app_->set_setup_hook(std::move(hook)); }
Status GtkShell::build(const config::AppContext& context) { return app_->build(context); }
int GtkShell::run(RunEventHandler on_event) { return app_->run(std::move(on_event)); }

}  // namespace morvid::shell::gtk
