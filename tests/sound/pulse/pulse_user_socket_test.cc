// Whether the user's own socket in the runtime directory may be handed to
// libpulse, on what lstat could report: only the user's own private
// directory and socket, and only where no variable says where to look.
#include "sound/pulse/pulse_user_socket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace chime::pulse {
namespace {

constexpr std::uint32_t kUser = 1000;
constexpr std::uint32_t kOther = 1001;

// A user logged in on systemd-logind: /run/user/1000 mode 0700, and a
// server of theirs listening there.
UserSocketSighting LoggedIn() {
  UserSocketSighting seen;
  seen.real_uid = kUser;
  seen.effective_uid = kUser;
  seen.runtime_dir = {.exists = true, .directory = true, .owner = kUser};
  seen.socket = {.exists = true, .socket = true, .owner = kUser};
  return seen;
}

struct Case {
  const char* name;
  std::function<void(UserSocketSighting&)> change;
  bool may_use;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class MayUseUserSocketTest : public testing::TestWithParam<Case> {};

TEST_P(MayUseUserSocketTest, Decides) {
  UserSocketSighting seen = LoggedIn();
  GetParam().change(seen);
  EXPECT_EQ(MayUseUserSocket(seen), GetParam().may_use);
}

const Case kCases[] = {
    {"OwnPrivateDirAndSocket", [](UserSocketSighting&) {}, true},
    // Servers make their socket writable by all: the directory guards it.
    {"SocketWritableByAll", [](UserSocketSighting& s) {
       s.socket.group_writable = s.socket.other_writable = true;
     }, true},
    {"Root", [](UserSocketSighting& s) {
       s.real_uid = s.effective_uid = 0;
       s.runtime_dir.owner = s.socket.owner = 0;
     }, true},
    {"ServerVariableSet",
     [](UserSocketSighting& s) { s.server_variable_set = true; }, false},
    {"SetUid", [](UserSocketSighting& s) { s.effective_uid = 0; }, false},
    {"SetUidToTheOwner", [](UserSocketSighting& s) {
       s.real_uid = kOther;
       s.effective_uid = kUser;
     }, false},
    {"NoDir", [](UserSocketSighting& s) { s.runtime_dir = {}; }, false},
    {"DirIsASymlink",
     [](UserSocketSighting& s) { s.runtime_dir.directory = false; }, false},
    {"DirOfAnotherUser",
     [](UserSocketSighting& s) { s.runtime_dir.owner = kOther; }, false},
    {"DirOfRoot", [](UserSocketSighting& s) { s.runtime_dir.owner = 0; },
     false},
    {"DirWritableByGroup",
     [](UserSocketSighting& s) { s.runtime_dir.group_writable = true; },
     false},
    {"DirWritableByAll",
     [](UserSocketSighting& s) { s.runtime_dir.other_writable = true; },
     false},
    {"NoSocket", [](UserSocketSighting& s) { s.socket = {}; }, false},
    {"SocketIsAFile",
     [](UserSocketSighting& s) { s.socket.socket = false; }, false},
    {"SocketIsADir", [](UserSocketSighting& s) {
       s.socket.socket = false;
       s.socket.directory = true;
     }, false},
    // A server of root's put into the user's directory.
    {"SocketOfRoot", [](UserSocketSighting& s) { s.socket.owner = 0; },
     false},
    {"SocketOfAnotherUser",
     [](UserSocketSighting& s) { s.socket.owner = kOther; }, false},
};

INSTANTIATE_TEST_SUITE_P(Sightings, MayUseUserSocketTest,
                         testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

TEST(UserSocketAddressTest, NamesTheUsersOwnDirectory) {
  EXPECT_STREQ(UserRuntimeDir(0).data(), "/run/user/0");
  EXPECT_STREQ(UserSocketPath(1000).data(), "/run/user/1000/pulse/native");
  EXPECT_STREQ(UserSocketAddress(1000).data(),
               "unix:/run/user/1000/pulse/native");
  EXPECT_STREQ(UserSocketAddress(4294967295u).data(),
               "unix:/run/user/4294967295/pulse/native");
}

}  // namespace
}  // namespace chime::pulse
