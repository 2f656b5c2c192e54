#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process.h"

namespace chime {

// A desktop program has no console, but whoever starts it may still hand
// it standard handles (a pipe, a file, Wine's own terminal). All of them,
// the C library's streams included, are pointed at NUL; and the system is
// told to show no dialog for a missing drive or a crash. A closed pipe
// raises no signal here, and descriptors and thread stacks need no help.
void PrepareProcess() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
               SEM_NOOPENFILEERRORBOX);
  // The C run-time library's own error reports (abort, a failed check)
  // then go to the silenced stderr rather than into a message box.
  _set_error_mode(_OUT_TO_STDERR);
  const HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (null_device != INVALID_HANDLE_VALUE) {
    SetStdHandle(STD_OUTPUT_HANDLE, null_device);
    SetStdHandle(STD_ERROR_HANDLE, null_device);
  }
  if (std::freopen("NUL", "w", stdout) == nullptr) _close(1);
  if (std::freopen("NUL", "w", stderr) == nullptr) _close(2);
}

// TerminateProcess rather than ExitProcess: ExitProcess sends every DLL
// its detach notification under the loader lock, and a thread that is
// stuck inside the audio library may hold the very locks those handlers
// take, so the process could hang on its way out. TerminateProcess ends
// every thread without running any of it.
void EndProcessNow() {
  TerminateProcess(GetCurrentProcess(), 0);
  ExitProcess(0);
}

}  // namespace chime
