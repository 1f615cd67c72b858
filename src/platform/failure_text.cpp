/*
 * Turns an exception into "type: message" text, demangling its type name through the C++ ABI;
 * CurrentFailureText rethrows the handled exception to reach it.
 */
#include "platform/failure_text.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace norvane::platform {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? readable.get() : name;
}

}  // namespace

std::string FailureText(const std::exception& failure) {
  return Demangle(typeid(failure).name()) + ": " + failure.what();
}

std::string CurrentFailureText() {
  try {
    // Rethrowing needs an exception being handled; outside a catch block this terminates the
    // program.
    throw;
  } catch (const std::exception& e) {
    return FailureText(e);
  } catch (...) {
    auto* type = abi::__cxa_current_exception_type();
    return (type ? Demangle(type->name()) : std::string("unknown failure")) + ": (no message)";
  }
}

}  // namespace norvane::platform
