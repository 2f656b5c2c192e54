// The Windows entry point: a desktop program with no window shown and no
// console. Windows hands the command line over as one UTF-16 text, which
// the project's own splitter cuts into items.
#include <windows.h>

#include <cwchar>
#include <string>

#include "command/entry.h"
#include "platform/process.h"
#include "platform/text.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  chime::PrepareProcess();
  const wchar_t* const line = GetCommandLineW();
  const std::u16string units(line, line + std::wcslen(line));
  return chime::RunProgram(
      chime::SplitCommandLine(chime::Wtf8FromUtf16(units)));
}
