#include "platform/bounded_call.h"

#include <exception>
#include <thread>

namespace chime {

bool StartCountedThread(ThreadCount& count, std::function<void()> work,
                        std::function<void()> after) {
  {
    const std::lock_guard lock(count.mutex);
    ++count.running;
  }
  // std::thread tells of a thread it could not have only by throwing.
  try {
    std::thread([&count, work = std::move(work),
                 after = std::move(after)]() mutable {
      work();
      // Whatever work holds goes while the thread still counts.
      work = nullptr;
      {
        // Notified under the lock: once the count reads zero its owner may
        // destroy it, so the thread must not touch it after unlocking.
        const std::lock_guard lock(count.mutex);
        --count.running;
        count.changed.notify_all();
      }
      if (after) after();
    }).detach();
  } catch (const std::exception&) {
    const std::lock_guard lock(count.mutex);
    --count.running;
    return false;
  }
  return true;
}

bool NoThreadRunning(ThreadCount& count) {
  const std::lock_guard lock(count.mutex);
  return count.running == 0;
}

bool WaitForNoThread(ThreadCount& count,
                     std::chrono::steady_clock::duration max_wait) {
  std::unique_lock lock(count.mutex);
  return count.changed.wait_for(lock, max_wait,
                                [&] { return count.running == 0; });
}

}  // namespace chime
