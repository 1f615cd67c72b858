/*
 * Each accessor builds its ReactorThread on first use: an io_context kept open by a work guard and
 * run by one detached thread. That thread sets a thread_local flag, which OnReactorThread reads.
 */
#include "platform/process_reactor.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace norvane::platform::detail {
namespace {

namespace asio = boost::asio;

thread_local bool tlReactorThread = false;

// One context with the one thread that runs it.
class ReactorThread {
 public:
  ReactorThread() : guard_(asio::make_work_guard(io_)) {
    std::thread([this] {
      tlReactorThread = true;
      for (;;) {
        try {
          // Held open by the guard, run returns only if the context is stopped; after a handler
          // throws, the loop enters run again.
          io_.run();
          return;
        } catch (...) {
          // A handler must not end the reactor.
        }
      }
    }).detach();
  }

  asio::io_context& Context() { return io_; }

 private:
  asio::io_context io_{1};
  // Without the guard, run would return as soon as no wait was pending, and the thread would end.
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

}  // namespace

asio::io_context& OutputReactor() {
  static ReactorThread* const instance = new ReactorThread();
  return instance->Context();
}

asio::io_context& ErrorReactor() {
  static ReactorThread* const instance = new ReactorThread();
  return instance->Context();
}

asio::io_context& ExitReactor() {
  static ReactorThread* const instance = new ReactorThread();
  return instance->Context();
}

bool OnReactorThread() { return tlReactorThread; }

}  // namespace norvane::platform::detail
