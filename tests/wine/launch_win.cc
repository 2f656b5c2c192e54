// Starts a program with an exact command line, which Wine's loader cannot
// give: it rebuilds the line from its Unix arguments, quoting as it sees
// fit. The line comes from the environment instead:
//   CHIME_COMMAND_LINE="chime \"a b\"c" launch.exe PROGRAM.exe
// The program inherits this one's standard handles; the exit status is
// the program's, or 255 when it could not be started.
#include <windows.h>

#include <cwchar>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 255;
  const DWORD size = GetEnvironmentVariableW(L"CHIME_COMMAND_LINE", nullptr, 0);
  if (size == 0) return 255;
  std::vector<wchar_t> line(size);
  GetEnvironmentVariableW(L"CHIME_COMMAND_LINE", line.data(), size);
  SetEnvironmentVariableW(L"CHIME_COMMAND_LINE", nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(argv[1], line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return 255;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 255;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
