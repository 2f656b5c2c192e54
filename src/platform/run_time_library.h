// A shared library opened at run time, so that a machine without it simply
// goes without: its function table, resolved all or nothing, and the
// threads that may still be inside it, without which it is never closed.
#ifndef CHIME_PLATFORM_RUN_TIME_LIBRARY_H_
#define CHIME_PLATFORM_RUN_TIME_LIBRARY_H_

#include <memory>
#include <utility>

#include "platform/bounded_call.h"

namespace chime {

struct LibraryCloser {
  void operator()(void* handle) const;
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// Nothing when the library cannot be opened.
LibraryHandle OpenLibrary(const char* name);
void* FindFunction(void* handle, const char* name);

// One entry of a function table, typed from the library's own declaration;
// false when the library lacks it.
template <typename Function>
bool ResolveFunction(void* handle, const char* name, Function*& entry) {
  entry = reinterpret_cast<Function*>(FindFunction(handle, name));
  return entry != nullptr;
}

// Defines `bool Resolve(void* handle, Table& table)`, which fills every
// entry named in LIST (a list macro that applies its argument to each
// function's name) and is false when any one is missing.
#define CHIME_DEFINE_RESOLVE(Table, LIST)    \
  bool Resolve(void* handle, Table& table) { \
    bool complete = true;                    \
    LIST(CHIME_RESOLVE_ENTRY)                \
    return complete;                         \
  }
#define CHIME_RESOLVE_ENTRY(name) \
  complete = ResolveFunction(handle, #name, table.name) && complete;

template <typename Table>
struct RunTimeLibrary {
  LibraryHandle handle;
  Table table{};
  // Every thread that calls into the library runs counted here.
  ThreadCount threads;
};

// Opens name unless it is open; resolve(handle, table) fills every entry of
// the table and is false when one is missing, and then nothing stays open.
template <typename Table, typename Resolve>
bool LoadLibraryTable(RunTimeLibrary<Table>& library, const char* name,
                      Resolve resolve) {
  if (library.handle) return true;
  LibraryHandle handle = OpenLibrary(name);
  if (!handle) return false;
  Table loaded{};
  if (!resolve(handle.get(), loaded)) return false;
  // A table kept for a stuck thread already holds these same addresses.
  if (NoThreadRunning(library.threads)) library.table = loaded;
  library.handle = std::move(handle);
  return true;
}

// Closes the library, before_close(table) first, unless a thread of its
// count may still be inside it: it then stays open, its table kept, for the
// rest of the process.
template <typename Table, typename BeforeClose>
void UnloadLibraryTable(RunTimeLibrary<Table>& library,
                        BeforeClose before_close) {
  if (!library.handle) return;
  if (NoThreadRunning(library.threads)) {
    before_close(library.table);
    library.table = {};
    library.handle.reset();
  } else {
    static_cast<void>(library.handle.release());
  }
}

}  // namespace chime

#endif  // CHIME_PLATFORM_RUN_TIME_LIBRARY_H_
