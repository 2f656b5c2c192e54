// Under qemu-user a program built for the target cannot start another one
// by itself (the kernel has no binfmt_misc entry for it here), so the
// death tests' re-executed child is started through the same emulator as
// this process. Linked into the tests of emulated builds only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"

namespace {

class EmulatedChildren : public testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> argv = chime::testing_support::kEmulator;
    const std::vector<std::string> own = testing::internal::GetArgvs();
    argv.insert(argv.end(), own.begin(), own.end());
    testing::internal::SetInjectableArgvs(argv);
  }
};

testing::Environment* const kEmulatedChildren =
    testing::AddGlobalTestEnvironment(new EmulatedChildren);

}  // namespace
