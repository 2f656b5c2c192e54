/*
 * Silences the standard streams first, then returns the program's result as exit status.
 */
#include "command/entry.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  chime::SilenceStandardStreams();
  return chime::RunProgram(argc, argv);
}
