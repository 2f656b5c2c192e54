// Reads its command line exactly as chime.exe does (GetCommandLineW, then
// the project's splitter) and writes the items to a file, one a line, each
// byte outside printable ASCII as \xNN, for command_line_win_test:
//   print_items.exe OUTPUT_FILE ...
// The output file is the first item after the program's name.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text.h"

int wmain(int, wchar_t**) {
  const wchar_t* const line = GetCommandLineW();
  const std::vector<std::string> items = chime::SplitCommandLine(
      chime::Wtf8FromUtf16(std::u16string(line, line + std::wcslen(line))));
  if (items.size() < 2) return 2;
  const std::u16string output = chime::Utf16FromWtf8(items[1]);
  std::ofstream out(
      std::filesystem::path(std::wstring(output.begin(), output.end())),
      std::ios::binary);
  for (const std::string& item : items) {
    for (const char c : item) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
        out << c;
      } else {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        out << escaped;
      }
    }
    out << '\n';
  }
  return out ? 0 : 1;
}
