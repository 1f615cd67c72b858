#include <string>
#include <vector>

#include "supervisor/program.hpp"

int main(int argc, char** argv) {
  return norvane::Program::Main(std::vector<std::string>(argv + 1, argv + argc));
}
