/*
 * Keeps the command line in file-wide state, without a lock, and hands each argument out once;
 * setting a new source also rewinds.
 */
#include "platform/arguments.h"

#include <algorithm>
#include <utility>

namespace chime {
namespace {

std::vector<std::string> items;
std::size_t next_item = 1;

}  // namespace

void SetArgumentSource(std::vector<std::string> command_line) {
  items = std::move(command_line);
  next_item = 1;
}

int ArgumentCount() {
  return items.size() > 1 ? static_cast<int>(items.size() - 1) : 0;
}

std::string NextArgument() {
  if (next_item >= items.size()) return {};
  // Moving out the text leaves the item in place, so ArgumentCount stays the same during the
  // iteration.
  std::string argument = std::move(items[next_item++]);
  argument.erase(std::remove(argument.begin(), argument.end(), '"'),
                 argument.end());
  return argument;
}

}  // namespace chime
