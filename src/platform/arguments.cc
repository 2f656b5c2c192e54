#include "platform/arguments.h"

#include <algorithm>

namespace chime {
namespace {

int argument_count = 0;
const char* const* arguments = nullptr;
int next_argument = 0;

}  // namespace

void SetArgumentSource(int argc, const char* const* argv) {
  argument_count = argc > 1 ? argc - 1 : 0;
  arguments = argv;
  next_argument = 0;
}

int ArgumentCount() { return argument_count; }

std::string NextArgument() {
  if (next_argument >= argument_count) return {};
  std::string argument = arguments[1 + next_argument++];
  argument.erase(std::remove(argument.begin(), argument.end(), '"'),
                 argument.end());
  return argument;
}

}  // namespace chime
