#pragma once
// The reactor: a fixed set of threads that serve the pipes and exits of every child, however
// many children run. Output lines, error lines and exits each have a thread of their own, so
// that the three kinds of events of a child can come at the same time; each thread waits on
// its own descriptors and runs their handlers itself, with no hand-over between threads.

namespace boost::asio {
class io_context;
}

namespace norvane::platform::detail {

// The contexts that serve every child's output pipe, error pipe and exit. Made with their
// threads on first use and never destroyed (runs may outlive static destruction: the
// service's streams are statics).
boost::asio::io_context& OutputReactor();
boost::asio::io_context& ErrorReactor();
boost::asio::io_context& ExitReactor();

// Whether the calling thread is one of the reactor's. Nothing on a reactor thread may wait for
// a handler that runs on another one: with a handler blocked there, the reactor would stall for
// every child.
bool OnReactorThread();

}  // namespace norvane::platform::detail
