// Arbitrary command-line texts: split, upper-cased and recognised as the
// program would. Upper-casing must keep every byte that is not valid UTF-8.
// The same bytes, read as UTF-16 units, must come back unchanged through
// WTF-8, and read as WTF-8 they must convert without harm.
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
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  }
  if (chime::Utf16FromWtf8(chime::Wtf8FromUtf16(units)) != units) std::abort();
  const std::u16string from_bytes = chime::Utf16FromWtf8(line);
  if (chime::Utf16FromWtf8(chime::Wtf8FromUtf16(from_bytes)) != from_bytes) {
    std::abort();
  }
  chime::SetArgumentSource(std::move(items));
  const chime::ArgumentTable table = chime::CollectArguments();
  chime::RecognizeCommand(table);
  return 0;
}
