#include <string>
#include <vector>

#include "sentrel/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return sentrel::run(args, 1, 2);
}
