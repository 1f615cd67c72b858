#include "platform/process_reactor.hpp"

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace norvane::platform::detail {
namespace {

namespace asio = boost::asio;

thread_local bool tlReactorThread = false;

class Reactor {
 public:
  static asio::io_context& Context() {
    // Never destroyed: runs may outlive static destruction (the service's streams are statics).
    static Reactor* const instance = new Reactor();
    return instance->io_;
  }

 private:
  static constexpr int kThreads = 2;

  Reactor() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < kThreads; ++i) {
      threads_.emplace_back([this] {
        tlReactorThread = true;
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            // A handler must not end the reactor.
          }
        }
      });
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace

asio::io_context& ReactorContext() { return Reactor::Context(); }

bool OnReactorThread() { return tlReactorThread; }

}  // namespace norvane::platform::detail
