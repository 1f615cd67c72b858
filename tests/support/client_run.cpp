/*
 * Sets the global mode and centre id for a client run and replaces Vars::Args with mode, id and an
 * ffmpeg path to fake_encoder.
 */
#include "support/client_run.hpp"

#include "shared/vars.hpp"
#include "support/process_support.hpp"

namespace norvane::test {

void SetClientRunArguments(const std::string& centre) {
  Vars::Mode = ExecuteMode::Client;
  Vars::CenterId = centre;
  ArgumentDictionary args;
  args.Set("mode", ArgumentValue("client"));
  args.Set("id", ArgumentValue(centre));
  args.Set("ffmpeg", ArgumentValue(HelperPath("fake_encoder")));
  Vars::Args = args;
}

}  // namespace norvane::test
