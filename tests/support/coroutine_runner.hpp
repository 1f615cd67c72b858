#pragma once
// Runs one coroutine to its end on an io_context of its own, on the calling thread, and gives
// its result (or throws its failure).

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace norvane::test {

// makeOperation(executor) gives the awaitable to run.
template <typename MakeOperation>
auto RunCoroutine(MakeOperation&& makeOperation) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::forward<MakeOperation>(makeOperation)(io.get_executor()),
                                      boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace norvane::test
