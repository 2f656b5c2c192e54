#include "platform/bounded_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace chime {
namespace {

using namespace std::chrono_literals;

// Records on which thread it was destroyed.
struct Held {
  std::shared_ptr<std::promise<std::thread::id>> destroyed_on;
  explicit Held(std::shared_ptr<std::promise<std::thread::id>> promise)
      : destroyed_on(std::move(promise)) {}
  Held(Held&& other) noexcept : destroyed_on(std::move(other.destroyed_on)) {}
  Held& operator=(Held&&) = delete;
  ~Held() {
    if (destroyed_on) destroyed_on->set_value(std::this_thread::get_id());
  }
};

TEST(BoundedCallTest, ResultInTimeIsHandedOverAndTheThreadStopsCounting) {
  ThreadCount count;
  const std::optional<int> result =
      CallWithin(count, 5s, [] { return 42; });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_TRUE(WaitForNoThread(count, 5s));
}

TEST(BoundedCallTest, LateResultIsDestroyedOnItsOwnThreadWhichCountsUntilThen) {
  ThreadCount count;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto destroyed = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> destroyed_on = destroyed->get_future();
  const auto start = std::chrono::steady_clock::now();
  std::optional<Held> result = CallWithin(count, 50ms, [released, destroyed] {
    released.wait();
    return Held(destroyed);
  });
  EXPECT_FALSE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(NoThreadRunning(count));
  EXPECT_FALSE(WaitForNoThread(count, 20ms));
  release->set_value();
  ASSERT_EQ(destroyed_on.wait_for(5s), std::future_status::ready)
      << "the late result was not destroyed within 5 s of its release";
  EXPECT_NE(destroyed_on.get(), std::this_thread::get_id());
  EXPECT_TRUE(WaitForNoThread(count, 5s));
}

TEST(BoundedCallTest, AfterRunsOnceTheThreadNoLongerCounts) {
  ThreadCount count;
  std::promise<bool> counted_in_after;
  std::future<bool> answer = counted_in_after.get_future();
  ASSERT_TRUE(StartCountedThread(
      count, [] {},
      [&] { counted_in_after.set_value(NoThreadRunning(count)); }));
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready)
      << "after did not run within 5 s";
  EXPECT_TRUE(answer.get());
}

// What a work holds (a device, a library's object) is released while its
// thread still counts, never after a close could have unloaded the library.
TEST(BoundedCallTest, WorkIsDestroyedWhileItsThreadStillCounts) {
  ThreadCount count;
  struct AtDestruction {
    ThreadCount* count;
    std::shared_ptr<std::promise<bool>> counted;
    ~AtDestruction() {
      if (counted) counted->set_value(!NoThreadRunning(*count));
    }
  };
  auto counted = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = counted->get_future();
  auto held = std::make_shared<AtDestruction>(&count, counted);
  counted.reset();
  ASSERT_TRUE(StartCountedThread(count, [held = std::move(held)] {}));
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready)
      << "the work was not destroyed within 5 s";
  EXPECT_TRUE(answer.get());
  EXPECT_TRUE(WaitForNoThread(count, 5s));
}

}  // namespace
}  // namespace chime
