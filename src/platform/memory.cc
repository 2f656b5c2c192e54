#include "platform/memory.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace chime {
namespace {

struct FreeBytes {
  void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};

struct Block {
  std::unique_ptr<std::uint8_t, FreeBytes> bytes;
  std::int64_t size = 0;
  std::unique_ptr<Block> next;
};

// Every block held, newest first: the program holds one or two at a time.
std::unique_ptr<Block> blocks;

// The link that holds block, or the empty one at the end.
std::unique_ptr<Block>* LinkTo(const std::uint8_t* block) {
  std::unique_ptr<Block>* link = &blocks;
  while (*link && (*link)->bytes.get() != block) link = &(*link)->next;
  return link;
}

Block* FindBlock(const std::uint8_t* block) {
  if (block == nullptr) return nullptr;
  return LinkTo(block)->get();
}

}  // namespace

std::uint8_t* ObtainBlock(std::int64_t size) {
  if (size <= 0) return nullptr;
  // calloc rather than new[] so that a huge request yields nullptr instead
  // of an exception, and fresh pages need not be touched to be zero.
  std::unique_ptr<std::uint8_t, FreeBytes> bytes(static_cast<std::uint8_t*>(
      std::calloc(static_cast<std::size_t>(size), 1)));
  if (bytes == nullptr) return nullptr;
  std::unique_ptr<Block> held(new (std::nothrow) Block);
  if (held == nullptr) return nullptr;
  std::uint8_t* const start = bytes.get();
  held->bytes = std::move(bytes);
  held->size = size;
  held->next = std::move(blocks);
  blocks = std::move(held);
  return start;
}

void FreeBlock(const std::uint8_t* block) {
  if (block == nullptr) return;
  std::unique_ptr<Block>* const link = LinkTo(block);
  if (*link) *link = std::move((*link)->next);
}

std::int64_t BlockSize(const std::uint8_t* block) {
  const Block* const found = FindBlock(block);
  return found == nullptr ? 0 : found->size;
}

void FillBlock(std::uint8_t* block, std::uint8_t value) {
  const Block* const found = FindBlock(block);
  if (found == nullptr) return;
  std::memset(block, value, static_cast<std::size_t>(found->size));
}

void FillBlock16(std::uint8_t* block, std::uint16_t value) {
  const Block* const found = FindBlock(block);
  if (found == nullptr) return;
  const auto low = static_cast<std::uint8_t>(value & 0xFF);
  const auto high = static_cast<std::uint8_t>(value >> 8);
  if (low == high) {
    std::memset(block, low, static_cast<std::size_t>(found->size));
    return;
  }
  for (std::int64_t i = 0; i < found->size; ++i) {
    block[i] = i % 2 == 0 ? low : high;
  }
}

bool CopyIntoBlock(std::uint8_t* block, std::int64_t offset,
                   std::span<const std::uint8_t> bytes) {
  const Block* const found = FindBlock(block);
  if (found == nullptr || offset < 0 || offset > found->size ||
      bytes.size() > static_cast<std::size_t>(found->size - offset)) {
    return false;
  }
  if (!bytes.empty()) std::memcpy(block + offset, bytes.data(), bytes.size());
  return true;
}

std::size_t BlockCount() {
  std::size_t count = 0;
  for (const Block* held = blocks.get(); held != nullptr;
       held = held->next.get()) {
    ++count;
  }
  return count;
}

// One at a time: a long chain destroyed from its head would recurse once a
// block.
void ReleaseAllBlocks() {
  while (blocks) blocks = std::move(blocks->next);
}

}  // namespace chime
