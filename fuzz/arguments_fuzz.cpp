// libFuzzer target: any argument list, under a few cultures, must parse or fail with a
// duplicate name, and every value must have a text form and a whole-number reading or a
// format/overflow failure.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/culture.hpp"
#include "utilities/extensions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once: a culture costs far more to build than an argument list to parse.
  using norvane::platform::Culture;
  static const std::shared_ptr<const Culture> kCultures[] = {
      std::make_shared<const Culture>(""), std::make_shared<const Culture>("en_US"),
      std::make_shared<const Culture>("de_DE"), std::make_shared<const Culture>("tr_TR"),
      std::make_shared<const Culture>("fi_FI")};
  if (size == 0) return 0;
  Culture::SetCurrent(kCultures[data[0] % 5]);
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
