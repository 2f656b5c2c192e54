// Windows handles owned like any other resource: closed by their owner's
// destructor, on every path.
#ifndef CHIME_PLATFORM_HANDLE_WIN_H_
#define CHIME_PLATFORM_HANDLE_WIN_H_

#include <windows.h>

#include <memory>
#include <type_traits>

namespace chime {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle =
    std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

}  // namespace chime

#endif  // CHIME_PLATFORM_HANDLE_WIN_H_
