#pragma once
// The reactor: a fixed set of threads that serve the pipes and exits of every child, however
// many children run.

namespace boost::asio {
class io_context;
}

namespace norvane::platform::detail {

// The reactor's context; made with its threads on first use and never destroyed (runs may
// outlive static destruction: the service's streams are statics).
boost::asio::io_context& ReactorContext();

// Whether the calling thread is one of the reactor's. Nothing on a reactor thread may wait for
// a handler that runs on another one: with a handler blocked there, the reactor would stall for
// every child.
bool OnReactorThread();

}  // namespace norvane::platform::detail
