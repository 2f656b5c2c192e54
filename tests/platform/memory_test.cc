#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace chime {
namespace {

// Frees what a test obtained even when an assertion ends it early.
class MemoryTest : public testing::Test {
 protected:
  std::uint8_t* Obtain(std::int64_t size) {
    std::uint8_t* const block = ObtainBlock(size);
    if (block != nullptr) obtained_.push_back(block);
    return block;
  }
  void TearDown() override {
    for (const std::uint8_t* block : obtained_) FreeBlock(block);
  }

 private:
  std::vector<const std::uint8_t*> obtained_;
};

TEST_F(MemoryTest, BlocksAreZeroFilledAndKnowTheirSize) {
  for (const std::int64_t size : {1, 2, 7, 44, 4096, 100001}) {
    std::uint8_t* const block = Obtain(size);
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(BlockSize(block), size);
    for (std::int64_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0);
  }
}

TEST_F(MemoryTest, NoBlockForASizeThatIsNotPositive) {
  const std::size_t blocks = BlockCount();
  for (const std::int64_t size : {std::int64_t{0}, std::int64_t{-1},
                                  std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(Obtain(size), nullptr) << size;
  }
  EXPECT_EQ(BlockCount(), blocks);
}

TEST_F(MemoryTest, FreedBlockIsForgotten) {
  std::uint8_t* const block = Obtain(16);
  ASSERT_NE(block, nullptr);
  const std::size_t blocks = BlockCount();
  FreeBlock(block);
  EXPECT_EQ(BlockCount(), blocks - 1);
  EXPECT_EQ(BlockSize(block), 0);
  FreeBlock(block);
  FreeBlock(nullptr);
  EXPECT_EQ(BlockCount(), blocks - 1);
}

TEST_F(MemoryTest, ForeignPointersAreIgnored) {
  std::uint8_t outside[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t* const block = Obtain(8);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(BlockSize(nullptr), 0);
  EXPECT_EQ(BlockSize(outside), 0);
  EXPECT_EQ(BlockSize(block + 1), 0);
  FillBlock(outside, 0xFF);
  FillBlock16(outside, 0xFFFF);
  EXPECT_FALSE(CopyIntoBlock(outside, 0, std::vector<std::uint8_t>{9}));
  FreeBlock(outside);
  EXPECT_EQ(outside[0], 1);
  EXPECT_EQ(outside[7], 8);
  EXPECT_EQ(BlockSize(block), 8);
}

TEST_F(MemoryTest, FillsCoverTheWholeBlock) {
  std::uint8_t* const block = Obtain(5);
  ASSERT_NE(block, nullptr);
  FillBlock(block, 0x80);
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + 5),
            (std::vector<std::uint8_t>{0x80, 0x80, 0x80, 0x80, 0x80}));
  // Little-endian repetition; the odd last byte takes the low byte.
  FillBlock16(block, 0x1234);
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + 5),
            (std::vector<std::uint8_t>{0x34, 0x12, 0x34, 0x12, 0x34}));
  FillBlock16(block, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + 5),
            (std::vector<std::uint8_t>(5, 0)));
}

TEST_F(MemoryTest, CopiesOnlyWhatFitsInside) {
  std::uint8_t* const block = Obtain(6);
  ASSERT_NE(block, nullptr);
  const std::vector<std::uint8_t> three = {7, 8, 9};
  EXPECT_TRUE(CopyIntoBlock(block, 3, three));
  EXPECT_TRUE(CopyIntoBlock(block, 6, {}));
  EXPECT_FALSE(CopyIntoBlock(block, 4, three));
  EXPECT_FALSE(CopyIntoBlock(block, -1, three));
  EXPECT_FALSE(CopyIntoBlock(block, 7, {}));
  EXPECT_FALSE(
      CopyIntoBlock(block, std::numeric_limits<std::int64_t>::max(), three));
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + 6),
            (std::vector<std::uint8_t>{0, 0, 0, 7, 8, 9}));
}

// Both run in a re-executed child: one releases blocks that other modules
// of this process may hold, and the other needs AddressSanitizer told at
// start-up to let a failed allocation return null rather than abort.
TEST(MemoryDeathTest, ReleaseAllBlocksEmptiesTheStorage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::uint8_t* const first = ObtainBlock(10);
        std::uint8_t* const second = ObtainBlock(20);
        const bool held =
            first != nullptr && second != nullptr && BlockCount() >= 2;
        ReleaseAllBlocks();
        std::exit(held && BlockCount() == 0 && BlockSize(first) == 0 &&
                          BlockSize(second) == 0
                      ? 0
                      : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(MemoryDeathTest, ExhaustedMemoryGivesNoBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // putenv keeps the text it is given, on both platforms; an empty value
  // means the same to the sanitizer as none.
  const char* const previous = std::getenv("ASAN_OPTIONS");
  static std::string saved;
  static std::string allowing;
  saved = std::string("ASAN_OPTIONS=") + (previous == nullptr ? "" : previous);
  allowing = saved + ":allocator_may_return_null=1";
  putenv(allowing.data());
  EXPECT_EXIT(
      {
        const std::size_t blocks = BlockCount();
        std::uint8_t* const block =
            ObtainBlock(std::numeric_limits<std::int64_t>::max());
        std::exit(block == nullptr && BlockCount() == blocks ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  putenv(saved.data());
}

}  // namespace
}  // namespace chime
