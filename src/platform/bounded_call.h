// Calls that may never return (into a stopped sound server, onto stalled
// storage) run on detached threads of their own, counted until they
// return: the caller waits a bounded time, and a library is unloaded only
// once no counted thread can still be inside it.
#ifndef CHIME_PLATFORM_BOUNDED_CALL_H_
#define CHIME_PLATFORM_BOUNDED_CALL_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/allocate.h"

namespace chime {

// Threads that may still be inside something a count's owner must not take
// away while they are.
struct ThreadCount {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
};

// Runs work on a detached thread, counted in count until work returns, then
// runs after (if any) once the thread no longer counts: one who waits for
// after and then asks NoThreadRunning sees the thread gone. False, with
// neither run, when no thread could be had.
bool StartCountedThread(ThreadCount& count, std::function<void()> work,
                        std::function<void()> after = {});

bool NoThreadRunning(ThreadCount& count);

// Waits up to max_wait for every thread of count to have returned.
bool WaitForNoThread(ThreadCount& count,
                     std::chrono::steady_clock::duration max_wait);

// What a bounded call and its caller share.
struct CallState {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  bool abandoned = false;
};

// Waits up to limit for state.done. On Windows the wait answers the
// thread's window messages meanwhile, since what runs on the other thread
// may need the caller's window answered.
bool WaitForCallDone(CallState& state, std::chrono::steady_clock::duration limit);

// Runs work() on a counted thread of its own and waits up to limit for its
// result. Nothing when no thread could be had or the limit passed: a result
// that comes too late is destroyed on that thread, so that whatever it
// holds (an open device) is released there, where a hang costs nobody.
template <typename Work>
std::optional<std::invoke_result_t<Work&>> CallWithin(
    ThreadCount& count, std::chrono::steady_clock::duration limit, Work work) {
  using Result = std::invoke_result_t<Work&>;
  struct Pending {
    explicit Pending(Work&& given) : work(std::move(given)) {}
    Work work;
    CallState state;
    std::optional<Result> result;
  };
  const std::shared_ptr<Pending> pending = NewShared<Pending>(std::move(work));
  if (!pending) return std::nullopt;
  const bool started = StartCountedThread(count, [pending] {
    Result result = pending->work();
    {
      const std::lock_guard lock(pending->state.mutex);
      if (!pending->state.abandoned) pending->result.emplace(std::move(result));
      pending->state.done = true;
    }
    pending->state.done_signal.notify_one();
  });
  if (!started) return std::nullopt;
  if (!WaitForCallDone(pending->state, limit)) {
    const std::lock_guard lock(pending->state.mutex);
    if (!pending->state.done) {
      pending->state.abandoned = true;
      return std::nullopt;
    }
  }
  const std::lock_guard lock(pending->state.mutex);
  return std::move(pending->result);
}

}  // namespace chime

#endif  // CHIME_PLATFORM_BOUNDED_CALL_H_
