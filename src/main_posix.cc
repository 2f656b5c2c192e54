/*
 * Prepares the process, then copies argv into owned strings for the program.
 */
#include <string>
#include <vector>

#include "command/entry.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  chime::PrepareProcess();
  return chime::RunProgram(std::vector<std::string>(argv, argv + argc));
}
