// Whether a refused lookup is tried again: which errno says a server is
// there, which sockets the lookup tried (libpulse's server strings and its
// runtime lookup), the backoff, and that no retry starts past the deadline.
#include "sound/pulse/pulse_busy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace chime::pulse {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

// One outcome of connect(): result is what it returned, error the errno read afterwards.
// ClassifyConnect takes both as plain arguments, so these rows need no socket.
struct ConnectCase {
  const char* name;
  int result;
  int error;
  SocketAnswer answer;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConnectCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

class ClassifyConnectTest : public testing::TestWithParam<ConnectCase> {};

TEST_P(ClassifyConnectTest, Classifies) {
  EXPECT_EQ(ClassifyConnect(GetParam().result, GetParam().error),
            GetParam().answer);
}

// What Linux reported on this machine against PulseAudio 16.1 and
// pipewire-pulse 0.3.65 (docs/pulse-route.md).
const ConnectCase kConnectCases[] = {
    {"Connected", 0, 0, SocketAnswer::kTaken},
    {"BacklogFull", -1, EAGAIN, SocketAnswer::kBacklogFull},
    {"SocketLeftBehind", -1, ECONNREFUSED, SocketAnswer::kNobody},
    {"NoFile", -1, ENOENT, SocketAnswer::kNobody},
    {"DirIsAFile", -1, ENOTDIR, SocketAnswer::kNobody},
    {"NotAllowed", -1, EACCES, SocketAnswer::kNobody},
    // A connect() that failed keeps no meaning of errno's old EAGAIN.
    {"ConnectedWithStaleErrno", 0, EAGAIN, SocketAnswer::kTaken},
};

INSTANTIATE_TEST_SUITE_P(Errors, ClassifyConnectTest,
                         testing::ValuesIn(kConnectCases),
                         [](const auto& info) {
                           // GoogleTest builds the test's name from this, so each row's name must
                           // be unique in its table and free of spaces and punctuation.
                           return std::string(info.param.name);
                         });

struct ServersCase {
  const char* name;
  const char* servers;
  Paths paths;
};

// Prints the server string instead of the name, which the test's own name already shows.
void PrintTo(const ServersCase& c, std::ostream* out) { *out << c.servers; }

class UnixSocketsOfTest : public testing::TestWithParam<ServersCase> {};

// Vectors are compared element by element, so the order of the sockets and the absence of repeats
// are checked along with the paths.
TEST_P(UnixSocketsOfTest, ListsTheUnixSockets) {
  EXPECT_EQ(UnixSocketsOf(GetParam().servers), GetParam().paths);
}

// A server string is a list split at spaces. In ListInOrder the tcp4 entry is dropped and {x} is
// stripped from the last one, which leaves /a, /b and /c in the order written. An entry whose
// brace is never closed, or whose path is relative, yields no socket, and a repeated path is
// listed once.
const ServersCase kServersCases[] = {
    {"Unix", "unix:/run/p/native", {"/run/p/native"}},
    {"BarePath", "/run/p/native", {"/run/p/native"}},
    {"MachineId", "{0123abcd}unix:/run/p/native", {"/run/p/native"}},
    {"MachineIdBarePath", "{0123abcd}/run/p/native", {"/run/p/native"}},
    {"UnclosedMachineId", "{0123abcd/run/p/native", {}},
    {"Tcp", "tcp:127.0.0.1:4713", {}},
    {"Host", "localhost", {}},
    {"RelativeUnix", "unix:native", {}},
    {"Empty", "", {}},
    {"ListInOrder", "unix:/a tcp4:127.0.0.1 /b {x}unix:/c", {"/a", "/b", "/c"}},
    {"ListWithGaps", " unix:/a  unix:/b ", {"/a", "/b"}},
    {"Repeated", "unix:/a /a", {"/a"}},
};

INSTANTIATE_TEST_SUITE_P(Servers, UnixSocketsOfTest,
                         testing::ValuesIn(kServersCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

struct TriedCase {
  const char* name;
  // The rows fill this with designated initializers, which must follow the order in which
  // RefusedLookup declares its fields. A field that a row leaves out keeps its default.
  RefusedLookup lookup;
  Paths paths;
};

void PrintTo(const TriedCase& c, std::ostream* out) { *out << c.name; }

class SocketsTriedTest : public testing::TestWithParam<TriedCase> {};

TEST_P(SocketsTriedTest, ListsWhatLibpulseTried) {
  EXPECT_EQ(SocketsTried(GetParam().lookup), GetParam().paths);
}

// Rows that expect a socket from a runtime directory have this path as tried_last: ending here is
// what shows that the runtime lookup ran.
constexpr char kSystem[] = "/var/run/pulse/native";

// The socket tried last comes first in the result, then the others without repeats: with /b tried
// last and a variable listing /a and /b, the answer is /b, /a. A runtime_path replaces
// xdg_runtime_dir even when it is relative and gives no socket itself. It gets only /native
// appended, where xdg_runtime_dir gets /pulse/native.
const TriedCase kTriedCases[] = {
    {"ServerVariable",
     {.tried_last = "unix:/b",
      .server_variable = "unix:/a unix:/b",
      .xdg_runtime_dir = "/run/user/1000"},
     {"/b", "/a"}},
    {"ServerVariableOverTheRuntimeDir",
     {.tried_last = "unix:/s", .server_variable = "unix:/s",
      .runtime_path = "/x/pulse"},
     {"/s"}},
    {"RuntimeLookupOfXdgRuntimeDir",
     {.tried_last = kSystem, .xdg_runtime_dir = "/run/user/1000"},
     {kSystem, "/run/user/1000/pulse/native"}},
    {"RuntimeLookupOfPulseRuntimePath",
     {.tried_last = kSystem, .runtime_path = "/x/pulse",
      .xdg_runtime_dir = "/run/user/1000"},
     {kSystem, "/x/pulse/native"}},
    {"RelativePulseRuntimePathIsNoSocket",
     {.tried_last = kSystem, .runtime_path = "pulse",
      .xdg_runtime_dir = "/run/user/1000"},
     {kSystem}},
    // A default-server of the client configuration: the runtime
    // directories were not looked in.
    {"DefaultServer",
     {.tried_last = "unix:/srv/native", .xdg_runtime_dir = "/run/user/1000"},
     {"/srv/native"}},
    {"TcpServer",
     {.tried_last = "tcp:127.0.0.1:4713",
      .server_variable = "tcp:127.0.0.1:4713"},
     {}},
    {"OwnSocketAfterTheLookup",
     {.tried_last = kSystem, .own_socket = "unix:/run/user/0/pulse/native"},
     {kSystem, "/run/user/0/pulse/native"}},
    {"OwnSocketTriedByLibpulseToo",
     {.tried_last = kSystem, .xdg_runtime_dir = "/run/user/0",
      .own_socket = "unix:/run/user/0/pulse/native"},
     {kSystem, "/run/user/0/pulse/native"}},
    {"NothingTried", {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Lookups, SocketsTriedTest,
                         testing::ValuesIn(kTriedCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

TEST(BusyBackoffTest, DoublesFromFiveToEightyMillisecondsWithinHalfMore) {
  // Indexed by tries - 1, as tries count from 1. The base stops growing at the fifth try.
  const std::chrono::milliseconds bases[] = {5ms, 10ms, 20ms, 40ms, 80ms,
                                             80ms, 80ms};
  // The largest value is the top of a 32-bit unsigned, so arithmetic on the spread must not wrap
  // into a delay outside the range.
  for (unsigned spread : {0u, 1u, 63u, 4242u, 4294967295u}) {
    for (int tries = 1; tries <= 7; ++tries) {
      const std::chrono::milliseconds base = bases[tries - 1];
      const std::chrono::milliseconds delay = BusyBackoff(tries, spread);
      EXPECT_GE(delay, base) << "try " << tries << ", spread " << spread;
      // The extra millisecond makes the half itself allowed: at 80 ms a delay may be up to 120 ms.
      // At 5 ms the half is cut to 2 ms, so whole delays of 5 to 7 ms pass.
      EXPECT_LT(delay, base + base / 2 + 1ms)
          << "try " << tries << ", spread " << spread;
    }
  }
  // The doubling stops, however long the server stays busy.
  EXPECT_GE(BusyBackoff(1000000, 0), 80ms);
  // 121 ms is the cap of 80, its half of 40 and one more for the strict comparison. A count this
  // large would overflow a doubling that was not bounded.
  EXPECT_LT(BusyBackoff(1000000, 0), 121ms);
}

// Clients refused together come back apart.
TEST(BusyBackoffTest, ProcessesSpreadOut) {
  std::vector<std::chrono::milliseconds> delays;
  for (unsigned pid = 1000; pid < 1064; ++pid) {
    // At the fifth try whole delays run from 80 to 120 ms, so there are 41 possible values for
    // these 64 neighbouring ids.
    delays.push_back(BusyBackoff(5, pid));
  }
  std::sort(delays.begin(), delays.end());
  // std::unique drops only adjacent repeats, so the delays have to be sorted first.
  delays.erase(std::unique(delays.begin(), delays.end()), delays.end());
  EXPECT_GE(delays.size(), 20u);
}

struct StepCase {
  const char* name;
  std::vector<SocketAnswer> seen;
  // Left to the deadline: this, plus the first delay where after_delay.
  std::chrono::microseconds left;
  AfterRefusal next;
  // Lets a row sit a microsecond either side of the first delay without writing that delay's
  // length into the table.
  bool after_delay = false;
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class StepAfterRefusalTest : public testing::TestWithParam<StepCase> {};

TEST_P(StepAfterRefusalTest, Steps) {
  const StepCase& c = GetParam();
  // The same try and spread go to StepAfterRefusal below, so the delay added here is exactly the
  // one it weighs against the time left.
  const std::chrono::microseconds left =
      c.left + (c.after_delay ? BusyBackoff(1, 0) : 0ms);
  const RefusalStep step = StepAfterRefusal(c.seen, 1, left, 0);
  EXPECT_EQ(step.next, c.next);
  // The delay is checked only for a retry. It must be strictly shorter than the time left, as a
  // retry starting right at the deadline is already too late.
  if (c.next == AfterRefusal::kRetry) {
    EXPECT_EQ(step.delay, BusyBackoff(1, 0));
    EXPECT_LT(step.delay, left);
  }
}

using enum SocketAnswer;

// The answers are judged before the time: nobody listening is a refusal even with nothing left,
// while a full backlog then becomes a timeout. One full socket among several is enough for a
// retry.
const StepCase kStepCases[] = {
    {"NoSocketSeen", {}, 3s, AfterRefusal::kRefused},
    {"NobodyListens", {kNobody, kNobody}, 3s, AfterRefusal::kRefused},
    {"BacklogFull", {kBacklogFull}, 3s, AfterRefusal::kRetry},
    {"OneOfTwoFull", {kNobody, kBacklogFull}, 3s, AfterRefusal::kRetry},
    // Room again since libpulse tried.
    {"TakenNow", {kTaken}, 3s, AfterRefusal::kRetry},
    {"FullAtTheDeadline", {kBacklogFull}, 0us, AfterRefusal::kTimedOut},
    {"FullWithLessThanTheDelayLeft", {kBacklogFull}, -1us,
     AfterRefusal::kTimedOut, true},
    {"FullWithTheDelayLeft", {kBacklogFull}, 0us, AfterRefusal::kTimedOut,
     true},
    {"FullWithJustOverTheDelayLeft", {kBacklogFull}, 1us, AfterRefusal::kRetry,
     true},
    {"NobodyAtTheDeadline", {kNobody}, 0us, AfterRefusal::kRefused},
};

INSTANTIATE_TEST_SUITE_P(Answers, StepAfterRefusalTest,
                         testing::ValuesIn(kStepCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// A server busy for good: the retries, each lookup costing a millisecond,
// end before the open's bound and keep trying until close to it.
TEST(StepAfterRefusalTest, RetriesABusyServerUntilJustBeforeTheBound) {
  constexpr std::chrono::microseconds kBound = 3s;
  constexpr std::chrono::microseconds kLookup = 1ms;
  const SocketAnswer full[] = {SocketAnswer::kBacklogFull};
  for (unsigned spread : {0u, 7u, 63u}) {
    std::chrono::microseconds spent{0};
    int tries = 1;
    for (;; ++tries) {
      // The lookup is charged before the step is asked for, so the time passed on is what remains
      // once that lookup has been refused.
      spent += kLookup;
      const RefusalStep step =
          StepAfterRefusal(full, tries, kBound - spent, spread);
      if (step.next != AfterRefusal::kRetry) {
        EXPECT_EQ(step.next, AfterRefusal::kTimedOut);
        break;
      }
      spent += step.delay;
      ASSERT_LT(spent, kBound) << "try " << tries;
      // Ends the loop if the delays were ever to shrink to nothing: at 1 ms a lookup, the bound
      // alone would take about 3000 tries to reach.
      ASSERT_LT(tries, 1000) << "never gave up";
    }
    // The loop stops when the next delay no longer fits, and that is at most 120 ms, so at least
    // 2880 ms have been spent by then.
    EXPECT_GT(spent, kBound - 130ms) << "spread " << spread;
    // With nothing added to the bases, four retries take 79 ms with their lookups and 36 more at
    // 81 ms reach 2995 ms, so the 41st try times out. Added spread lengthens the delays and lowers
    // the count, hence the looser limit.
    EXPECT_GE(tries, 30) << "spread " << spread;
  }
}

}  // namespace
}  // namespace chime::pulse
