#include "supervisor/program.hpp"

namespace norvane {

int Program::Main(const std::vector<std::string>&) { return 0; }

}  // namespace norvane
