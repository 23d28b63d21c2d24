#include "shell/runtime.h"

#include <pthread.h>

#include "shell/app_handle.h"

namespace morvid::shell {

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : guard_(boost::asio::make_work_guard(io_)), blocking_(blocking) {
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "morvid-runtime");
      io_.run();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

void AppHandle::shutdown() {
  // Nothing of the runtime runs after this, so nothing it might call can be reached any more
  // once the records and the backend go; the records' timers and sockets are released while the
  // services they belong to still exist.
  runtime().stop();
  states_.clear();
}

}  // namespace morvid::shell
