// How chime allocates what may not fit in memory: with new (std::nothrow),
// checked, so that exhausted memory gives nothing rather than an
// exception; an object that threads share comes from NewShared.
#ifndef CHIME_PLATFORM_ALLOCATE_H_
#define CHIME_PLATFORM_ALLOCATE_H_

#include <memory>
#include <new>
#include <utility>

namespace chime {

// std::shared_ptr allocates its count with a throwing operator new, so this
// is the one place where that exception is turned into nothing.
template <typename T, typename... Args>
std::shared_ptr<T> NewShared(Args&&... args) {
  try {
    return std::make_shared<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace chime

#endif  // CHIME_PLATFORM_ALLOCATE_H_
