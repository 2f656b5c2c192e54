#include "platform/run_time_library.h"

#include <dlfcn.h>

namespace chime {

void LibraryCloser::operator()(void* handle) const { dlclose(handle); }

LibraryHandle OpenLibrary(const char* name) {
  return LibraryHandle(dlopen(name, RTLD_NOW | RTLD_LOCAL));
}

void* FindFunction(void* handle, const char* name) {
  return dlsym(handle, name);
}

}  // namespace chime
