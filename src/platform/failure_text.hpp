#pragma once
// The full text of a failure as the service reports it: its kind (the exception's type) and
// its message.

#include <exception>
#include <string>

namespace norvane::platform {

// "norvane::MissingArgumentError: The argument 'mode' is not present."
std::string FailureText(const std::exception& failure);
// The same for whatever is being handled in a catch block (also non-standard exceptions).
std::string CurrentFailureText();

}  // namespace norvane::platform
