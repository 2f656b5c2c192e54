#include "sound/alsa/alsa_library_linux.h"

#include "platform/run_time_library.h"

namespace chime::alsa {
namespace {

constexpr char kLibraryName[] = "libasound.so.2";

RunTimeLibrary<Functions> library;

void SilentErrorHandler(const char*, int, const char*, int, const char*, ...) {}

CHIME_DEFINE_RESOLVE(Functions, CHIME_ALSA_FUNCTIONS)

}  // namespace

bool Load() {
  if (!LoadLibraryTable(library, kLibraryName, Resolve)) return false;
  library.table.snd_lib_error_set_handler(&SilentErrorHandler);
  return true;
}

bool Loaded() { return library.handle != nullptr; }

void Unload() {
  UnloadLibraryTable(library, [](const Functions& alsa) {
    alsa.snd_config_update_free_global();
  });
}

const Functions& Library() { return library.table; }

ThreadCount& Threads() { return library.threads; }

}  // namespace chime::alsa
