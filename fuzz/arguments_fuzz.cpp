// libFuzzer target: any argument list, under a few cultures, must parse or fail with a
// duplicate name, and every value must have a text form and a whole-number reading or a
// format/overflow failure.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/culture.hpp"
#include "utilities/extensions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kCultures[] = {"", "en_US", "de_DE", "tr_TR", "fi_FI"};
  if (size == 0) return 0;
  norvane::platform::ScopedCulture culture(kCultures[data[0] % 5]);
  std::vector<std::string> argv(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) argv.emplace_back();
    else argv.back().push_back(static_cast<char>(data[i]));
  }
  try {
    auto dict = norvane::Extensions::ParseCommandLineArgs(argv);
    for (const auto& [name, value] : dict.All()) {
      (void)norvane::Extensions::GetValue<std::string>(dict, name);
      try {
        (void)norvane::Extensions::GetValue<std::int32_t>(dict, name);
      } catch (const norvane::FormatError&) {
      } catch (const std::overflow_error&) {
      }
    }
  } catch (const norvane::DuplicateArgumentError&) {
  }
  return 0;
}
