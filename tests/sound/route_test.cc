// The walk over the routes at each open, on two stand-in routes bound
// through the same table as the real ones: which route is loaded, which is
// tried after each kind of failed open, and which one plays. No library or
// server is involved.
#include "sound/route.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace chime {
namespace {

// What a stand-in route does, and what was asked of it.
struct StandIn {
  bool loads = true;
  bool loaded = false;
  RouteOpen opens = RouteOpen::kOpened;
  ThreadCount threads;
};

std::array<StandIn, 2> stand_ins;
std::vector<std::string> calls;
int released = 0;

void Release(void*) { ++released; }

template <int kIndex>
bool Load() {
  calls.push_back("load " + std::to_string(kIndex));
  stand_ins[kIndex].loaded = stand_ins[kIndex].loads;
  return stand_ins[kIndex].loaded;
}

template <int kIndex>
bool Loaded() {
  return stand_ins[kIndex].loaded;
}

template <int kIndex>
void Unload() {
  calls.push_back("unload " + std::to_string(kIndex));
  stand_ins[kIndex].loaded = false;
}

template <int kIndex>
ThreadCount& Threads() {
  return stand_ins[kIndex].threads;
}

template <int kIndex>
RouteOpen Open(const SoundData&, RouteStream& opened) {
  calls.push_back("open " + std::to_string(kIndex));
  if (stand_ins[kIndex].opens == RouteOpen::kOpened) {
    opened = RouteStream(&stand_ins[kIndex], Release);
  }
  return stand_ins[kIndex].opens;
}

template <int kIndex>
RunningPlayback Start(std::shared_ptr<SoundData>, RouteStream opened) {
  calls.push_back("start " + std::to_string(kIndex));
  EXPECT_EQ(opened.get(), &stand_ins[kIndex]);
  return {};
}

template <int kIndex>
constexpr Route StandInRoute(bool loaded_at_open) {
  return {.load = Load<kIndex>,
          .loaded = Loaded<kIndex>,
          .unload = Unload<kIndex>,
          .threads = Threads<kIndex>,
          .open = Open<kIndex>,
          .start = Start<kIndex>,
          .loaded_at_open = loaded_at_open};
}

// The first as the pulse protocol is bound, the second as ALSA's default.
const Route kFirst = StandInRoute<0>(false);
const Route kSecond = StandInRoute<1>(true);
const Route* const kRoutes[] = {&kFirst, &kSecond};

class RouteTest : public testing::Test {
 protected:
  void SetUp() override {
    for (StandIn& stand_in : stand_ins) {
      stand_in.loads = true;
      stand_in.loaded = false;
      stand_in.opens = RouteOpen::kOpened;
    }
    calls.clear();
    released = 0;
  }
};

TEST_F(RouteTest, TheBackendLoadsOnlyTheFirstRouteThatLoads) {
  EXPECT_TRUE(LoadFirstRoute(kRoutes));
  EXPECT_EQ(calls, (std::vector<std::string>{"load 0"}));
  EXPECT_TRUE(AnyRouteLoaded(kRoutes));

  SetUp();
  stand_ins[0].loads = false;
  EXPECT_TRUE(LoadFirstRoute(kRoutes));
  EXPECT_EQ(calls, (std::vector<std::string>{"load 0", "load 1"}));

  SetUp();
  stand_ins[0].loads = stand_ins[1].loads = false;
  EXPECT_FALSE(LoadFirstRoute(kRoutes));
  EXPECT_FALSE(AnyRouteLoaded(kRoutes));
}

// A refusal or a format the first route cannot carry falls back to the
// next; a first route that timed out ends the open, as the next most
// likely leads to the same server.
TEST_F(RouteTest, EachKindOfFailedOpenLeadsOnOrStops) {
  const struct {
    RouteOpen first;
    bool opened;
    std::vector<std::string> calls;
  } cases[] = {
      {RouteOpen::kOpened, true, {"open 0"}},
      {RouteOpen::kRefused, true, {"open 0", "load 1", "open 1"}},
      {RouteOpen::kUnusable, true, {"open 0", "load 1", "open 1"}},
      {RouteOpen::kTimedOut, false, {"open 0"}},
  };
  for (const auto& c : cases) {
    SetUp();
    SCOPED_TRACE(static_cast<int>(c.first));
    stand_ins[0].loaded = true;
    stand_ins[0].opens = c.first;
    RouteOpened opened;
    EXPECT_EQ(OpenOnRoutes(kRoutes, SoundData{}, opened), c.opened);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(opened.route, !c.opened                       ? nullptr
                            : c.first == RouteOpen::kOpened ? &kFirst
                                                            : &kSecond);
  }
}

TEST_F(RouteTest, ARouteNotLoadedIsLoadedAtOpenOnlyWhereItSaysSo) {
  // The first never loaded: not tried again at each open.
  stand_ins[0].loads = false;
  RouteOpened opened;
  EXPECT_TRUE(OpenOnRoutes(kRoutes, SoundData{}, opened));
  EXPECT_EQ(calls, (std::vector<std::string>{"load 1", "open 1"}));

  // Neither opens: nothing to play, and nothing held.
  SetUp();
  stand_ins[0].loaded = true;
  stand_ins[0].opens = RouteOpen::kRefused;
  stand_ins[1].opens = RouteOpen::kRefused;
  RouteOpened none;
  EXPECT_FALSE(OpenOnRoutes(kRoutes, SoundData{}, none));
  EXPECT_EQ(none.route, nullptr);
  EXPECT_EQ(none.stream, nullptr);
}

TEST_F(RouteTest, TheRouteThatOpenedPlaysAndAnUnplayedStreamIsReleased) {
  stand_ins[0].loaded = true;
  stand_ins[0].opens = RouteOpen::kRefused;
  RouteOpened opened;
  ASSERT_TRUE(OpenOnRoutes(kRoutes, SoundData{}, opened));
  opened.route->start({}, std::move(opened.stream));
  EXPECT_EQ(calls.back(), "start 1");
  EXPECT_EQ(released, 1);

  RouteOpened unplayed;
  ASSERT_TRUE(OpenOnRoutes(kRoutes, SoundData{}, unplayed));
  unplayed = {};
  EXPECT_EQ(released, 2);
}

TEST_F(RouteTest, CloseUnloadsEveryRoute) {
  stand_ins[0].loaded = stand_ins[1].loaded = true;
  EXPECT_TRUE(NoRouteThreadRunning(kRoutes));
  UnloadRoutes(kRoutes, SoundClock::now());
  EXPECT_EQ(calls, (std::vector<std::string>{"unload 0", "unload 1"}));
  EXPECT_FALSE(AnyRouteLoaded(kRoutes));
}

}  // namespace
}  // namespace chime
