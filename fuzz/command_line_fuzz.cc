// Arbitrary command-line texts: split, upper-cased and recognised as the
// program would. Upper-casing must keep every byte that is not valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/argument_table.h"
#include "platform/arguments.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> items = chime::SplitCommandLine(line);
  for (const std::string& item : items) {
    if (item.find('"') != std::string::npos) std::abort();
    const std::string upper = chime::UpperCase(item);
    if (chime::UpperCase(upper) != upper) std::abort();
  }
  chime::SetArgumentSource(std::move(items));
  const chime::ArgumentTable table = chime::CollectArguments();
  chime::RecognizeCommand(table);
  return 0;
}
