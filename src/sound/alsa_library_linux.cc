#include "sound/alsa_library_linux.h"

#include <dlfcn.h>

#include <memory>
#include <utility>

namespace chime {
namespace {

constexpr char kLibraryName[] = "libasound.so.2";

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

std::unique_ptr<void, LibraryCloser> library;
AlsaFunctions alsa;
ThreadCount alsa_threads;

void SilentErrorHandler(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

bool LoadAlsa() {
  if (library) return true;
  std::unique_ptr<void, LibraryCloser> handle(
      dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL));
  if (!handle) return false;
  AlsaFunctions loaded;
  bool complete = true;
#define CHIME_RESOLVE_ALSA(name)                     \
  loaded.name = reinterpret_cast<decltype(&::name)>( \
      dlsym(handle.get(), #name));                   \
  complete = complete && loaded.name != nullptr;
  CHIME_ALSA_FUNCTIONS(CHIME_RESOLVE_ALSA)
#undef CHIME_RESOLVE_ALSA
  if (!complete) return false;
  // A table kept for a stuck thread already holds these same addresses.
  if (NoThreadRunning(alsa_threads)) alsa = loaded;
  library = std::move(handle);
  alsa.snd_lib_error_set_handler(&SilentErrorHandler);
  return true;
}

bool AlsaLoaded() { return library != nullptr; }

void UnloadAlsa() {
  if (!library) return;
  if (NoThreadRunning(alsa_threads)) {
    alsa.snd_config_update_free_global();
    alsa = {};
    library.reset();
  } else {
    // A stuck thread may still return into the library: it stays loaded
    // for the rest of the process.
    static_cast<void>(library.release());
  }
}

const AlsaFunctions& Alsa() { return alsa; }

ThreadCount& AlsaThreads() { return alsa_threads; }

}  // namespace chime
