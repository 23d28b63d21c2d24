/*
 * Implements the application interface without a display: windows are labelled flags, events are
 * recorded and forwarded to a sink, and main-thread work waits in a queue. Other threads add work
 * with run_on_main(), which wakes run_loop(). One mutex guards queue, events, sink, window list
 * and exit code, and it is released before a sink or queued function is called.
 */
#include "shell/headless/headless_app.h"

#include "shell/runtime.h"

namespace morvid::shell {

namespace {
class HeadlessWindow : public Window {
 public:
  explicit HeadlessWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void show() override { visible_ = true; }
  void hide() override { visible_ = false; }
  void unminimize() override {}
  void set_focus() override {}
  // Closing only hides: the window stays in the app's list, so its label remains taken.
  void close() override { visible_ = false; }
  bool is_visible() const override { return visible_; }
  Status print() override { return {}; }

 private:
  std::string label_;
  bool visible_ = true;
};
}  // namespace

HeadlessApp::HeadlessApp()
    : runtime_(std::make_unique<Runtime>()), main_thread_(std::this_thread::get_id()) {}

HeadlessApp::~HeadlessApp() { shutdown(); }

Status HeadlessApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // The sink is copied under the lock and called after it, so that it may call back into this
  // object; the mutex is not recursive and would deadlock.
  EventSink sink;
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    sink = sink_;
  }
  if (sink) sink(event, payload);
  return {};
}

Runtime& HeadlessApp::runtime() { return *runtime_; }

void HeadlessApp::run_on_main(std::function<void()> fn) {
  // On the main thread the function runs at once, ahead of work already queued.
  if (is_main_thread()) {
    fn();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

Window* HeadlessApp::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_) {
    // The pointer stays valid when the list grows, since only the unique_ptrs move, not the
    // windows.
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

Result<Window*> HeadlessApp::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_) {
    if (w->label() == spec.label) return make_error("a window with label `" + spec.label + "` already exists");
  }
  windows_.push_back(std::make_unique<HeadlessWindow>(spec.label));
  return windows_.back().get();
}

void HeadlessApp::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  cv_.notify_all();
}

// Nothing is started again here; the loop just ends with code 0.
void HeadlessApp::restart() { exit(0); }

void HeadlessApp::set_event_sink(EventSink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

std::vector<std::pair<std::string, nlohmann::ordered_json>> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void HeadlessApp::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

int HeadlessApp::run_loop() {
  // Whichever thread runs the loop becomes the main thread from here on.
  main_thread_.store(std::this_thread::get_id());
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return exit_code_.has_value() || !queue_.empty(); });
      // Exit waits for an empty queue: after exit(3) with two functions pending, both run before 3
      // is returned.
      if (queue_.empty()) return *exit_code_;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

// Work that a drained function queues from another thread is run too if it arrives before the
// queue is found empty.
void HeadlessApp::drain_main() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

bool HeadlessApp::is_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace morvid::shell
