// Start-up paths of the real executable: its console output byte for byte and its status. Run
// without a settings file, every start-up that gets past the mode line fails at the start-up
// load, naming the missing database setting of the mode it chose.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/console.hpp"
#include "shared/vars.hpp"
#include "supervisor/program.hpp"
#include "support/test_support.hpp"

namespace norvane {
namespace {

using test::RunProgram;

TEST(ProgramStartUp, ConsoleOutputOfEveryPath) {
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    std::string out;
    std::string errorNames;
  };
  const std::string client = "'client.database_server'";
  const std::string server = "'server.database_server'";
  const Case cases[] = {
      {{}, "", "Norvane\n", "flags"},
      {{"mode", "client", "-id"}, "", "Norvane\n", "flags"},
      {{"--id", "abc"}, "", "Norvane\n", "'mode'"},
      {{"--Mode", "client"}, "", "Norvane\n", "'mode'"},
      {{"--mode", "client", "--mode=server"}, "", "Norvane\n", "'mode'"},
      {{"--mode", "client", "--id", "abc"}, "", "Norvane\n\nMode: Client, Center-ID : abc\n\n", client},
      {{"--mode=client-memory", "--id=abc"}, "", "Norvane\n\nMode: Client, Center-ID : abc\n\n", client},
      {{"--mode", "client", "--id", "007"}, "", "Norvane\n\nMode: Client, Center-ID : 7\n\n", client},
      {{"--mode", "client"}, "abc\n",
       "Norvane\n\n\nPlease Enter the CenterId: \nMode: Client, Center-ID : abc\n\n", client},
      {{"--mode", "client"}, " a b \nnext\n",
       "Norvane\n\n\nPlease Enter the CenterId: \nMode: Client, Center-ID :  a b \n\n", client},
      {{"--mode", "client"}, "\n", "Norvane\n\n\nPlease Enter the CenterId: \nMode: Client, Center-ID : \n\n", client},
      {{"--mode", "client"}, "", "Norvane\n\n\nPlease Enter the CenterId: \nMode: Client, Center-ID : \n\n", client},
      {{"--mode", "server", "--camName", "cam7"}, "", "Norvane\n\nMode: Server, Camera : cam7\n\n", server},
      {{"--mode", "Client", "--camName", "7"}, "", "Norvane\n\nMode: Server, Camera : 7\n\n", server},
      {{"--mode", "CLIENT"}, "", "Norvane\n\nMode: Server, Camera : \n\n", server},
      {{"--mode"}, "", "Norvane\n\nMode: Server, Camera : \n\n", server},
      {{"--mode", "1"}, "", "Norvane\n\nMode: Server, Camera : \n\n", server},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += " " + a;
    auto result = RunProgram(NORVANE_BINARY, c.argv, c.input, {"NORVANE_SETTINGS=/nonexistent/norvane.toml", "LANG=C"});
    EXPECT_EQ(result.out, c.out) << shown;
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_NE(result.err.find(c.errorNames), std::string::npos) << shown << ": " << result.err;
  }
}

TEST(ProgramStartUp, FillsVars) {
  std::ostringstream out;
  platform::Console::RedirectOutput(&out);
  Program::StartUp({"--mode", "server", "--camName", "c1"});
  EXPECT_EQ(Vars::Mode, ExecuteMode::Server);
  EXPECT_EQ(Vars::CenterId, "NULL");
  ASSERT_TRUE(Vars::Args);
  EXPECT_EQ(Vars::Args->Count(), 2u);

  Program::StartUp({"--mode", "client-memory", "--id", "7", "--coolingPeriod", "90"});
  EXPECT_EQ(Vars::Mode, ExecuteMode::Client);
  EXPECT_EQ(Vars::CenterId, "7");
  EXPECT_EQ(Vars::Args->At("coolingPeriod"), ArgumentValue(90.0));
  platform::Console::RedirectOutput(nullptr);
}

}  // namespace
}  // namespace norvane
