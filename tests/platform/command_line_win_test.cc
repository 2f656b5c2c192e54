// The command line as a Windows program really gets it: CreateProcessW
// passes one exact UTF-16 text, which print_items.exe reads as chime.exe
// does (GetCommandLineW, then the project's splitter) and writes back.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace chime {
namespace {

std::wstring BesideThisProgram(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, length);
  return dir.substr(0, dir.find_last_of(L'\\') + 1) + name;
}

// The items print_items.exe saw after its output file, each in its
// escaped form (bytes outside printable ASCII, and \, as \xNN).
std::vector<std::string> ItemsOf(const std::wstring& arguments) {
  const std::wstring program = BesideThisProgram(L"print_items.exe");
  // Each test runs in a process of its own, and several at once.
  const std::wstring output = BesideThisProgram(
      (L"items-" + std::to_wstring(GetCurrentProcessId()) + L".txt").c_str());
  DeleteFileW(output.c_str());
  std::wstring line = L"print_items.exe " + output + L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "could not start print_items.exe";
    return {};
  }
  WaitForSingleObject(process.hProcess, 30000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::ifstream in(output.c_str(), std::ios::binary);
  std::vector<std::string> items;
  for (std::string item; std::getline(in, item);) items.push_back(item);
  DeleteFileW(output.c_str());
  // The program's name and the output file come first.
  if (items.size() < 2) {
    ADD_FAILURE() << "no output";
    return {};
  }
  return {items.begin() + 2, items.end()};
}

struct LineCase {
  const wchar_t* arguments;
  std::vector<std::string> items;
};

void PrintTo(const LineCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.arguments) << " -> "
       << testing::PrintToString(c.items);
}

class CommandLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(CommandLineTest, SplitsTheExactLine) {
  EXPECT_EQ(ItemsOf(GetParam().arguments), GetParam().items);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineTest,
    testing::Values(
        LineCase{L"play tone 440,200", {"play", "tone", "440,200"}},
        LineCase{L"   play     wav   ", {"play", "wav"}},
        // Tabs do not separate.
        LineCase{L"play\twav x", {"play\\x09wav", "x"}},
        LineCase{L"play wav \"C:\\my dir\\a.wav\"",
                 {"play", "wav", "C:\\x5Cmy dir\\x5Ca.wav"}},
        LineCase{L"a\"b c\"d e", {"ab cd", "e"}},
        LineCase{L"\"a b\"c", {"a b", "c"}},
        LineCase{L"\"\" x \"\"", {"", "x", ""}},
        LineCase{L"\"open to the end", {"open to the end"}},
        // No escapes: backslashes stay, quotes go.
        LineCase{L"C:\\dir\\ x", {"C:\\x5Cdir\\x5C", "x"}},
        LineCase{L"a\\\"b c\\\" d", {"a\\x5Cb c\\x5C", "d"}},
        LineCase{L"end\\", {"end\\x5C"}},
        // Beyond ASCII, in WTF-8: é, a pair, and an unpaired surrogate.
        LineCase{L"\u00E9t\u00E9 \U0001F3B5 x\xD800y",
                 {"\\xC3\\xA9t\\xC3\\xA9", "\\xF0\\x9F\\x8E\\xB5",
                  "x\\xED\\xA0\\x80y"}}),
    testing_support::NameFrom(&LineCase::arguments));

}  // namespace
}  // namespace chime
