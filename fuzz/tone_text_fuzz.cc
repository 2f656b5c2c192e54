// Arbitrary tone arguments, through the field split and the real parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "command/argument_table.h"
#include "command/commands.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  chime::ParseReal(text);
  chime::ArgumentTable table;
  // Spread the input over the five tone slots at its NUL bytes.
  int slot = 3;
  for (char c : text) {
    if (c == '\0') {
      if (++slot > 7) break;
    } else {
      table[slot].push_back(c);
    }
  }
  chime::ToneSettingsFromTable(table);
  return 0;
}
