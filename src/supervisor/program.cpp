#include "supervisor/program.hpp"

#include <memory>
#include <stdexcept>

#include "platform/console.hpp"
#include "platform/failure_text.hpp"
#include "shared/vars.hpp"
#include "supervisor/worker.hpp"
#include "utilities/extensions.hpp"

namespace norvane {
namespace {

using platform::Console;

bool IsClientModeText(const std::string& mode) { return mode == "client" || mode == "client-memory"; }

}  // namespace

void Program::StartUp(const std::vector<std::string>& arguments) {
  Console::WriteLine("Norvane");

  auto args = Extensions::ParseCommandLineArgs(arguments);
  if (args.Count() == 0)
    throw ArgumentError("No flags were given: name each value with an argument that begins with \"--\".");

  auto modeText = args.At("mode").ToText();
  if (IsClientModeText(modeText)) {
    Vars::Mode = ExecuteMode::Client;
    if (!Extensions::GetValue<std::string>(args, "id")) {
      Console::Write("\n\nPlease Enter the CenterId: ");
      args.Set("id", ArgumentValue(Console::ReadLine().value_or("")));
    }
    Console::WriteLine("\nMode: Client, Center-ID : " + *Extensions::GetValue<std::string>(args, "id") + "\n");
  } else {
    Console::WriteLine("\nMode: Server, Camera : " + Extensions::GetValue<std::string>(args, "camName").value_or("") + "\n");
    Vars::Mode = ExecuteMode::Server;
  }

  Vars::CenterId = Extensions::GetValue<std::string>(args, "id").value_or("NULL");
  Vars::Args = std::move(args);
  Vars::Installation = InstallationSettings::Load(InstallationSettings::DefaultPath());
}

int Program::Main(const std::vector<std::string>& arguments) {
  std::unique_ptr<Worker> worker;
  try {
    StartUp(arguments);
    worker = std::make_unique<Worker>();
  } catch (...) {
    Console::WriteErrorLine("Start-up failed: " + platform::CurrentFailureText());
    return 1;
  }
  return 0;
}

}  // namespace norvane
