// Memory-block storage: zero-filled byte blocks that know their own size,
// bounded fills and copies into them, and the release of every block at
// once when the program shuts down.
#ifndef CHIME_PLATFORM_MEMORY_H_
#define CHIME_PLATFORM_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace chime {

// A zero-filled block of size bytes, or nullptr when size is not positive
// or memory is exhausted. The storage keeps it until FreeBlock or
// ReleaseAllBlocks.
std::uint8_t* ObtainBlock(std::int64_t size);

// Ignores nullptr and pointers the storage does not hold.
void FreeBlock(const std::uint8_t* block);

// 0 for nullptr and for pointers the storage does not hold.
std::int64_t BlockSize(const std::uint8_t* block);

// Every byte of the block becomes value.
void FillBlock(std::uint8_t* block, std::uint8_t value);

// The block becomes value repeated in little-endian byte order; an odd last
// byte takes the low byte.
void FillBlock16(std::uint8_t* block, std::uint16_t value);

// Copies bytes to the block at offset; false, copying nothing, when they
// would not lie wholly inside the block.
bool CopyIntoBlock(std::uint8_t* block, std::int64_t offset,
                   std::span<const std::uint8_t> bytes);

std::size_t BlockCount();

// Frees every block; pointers to them must not be used afterwards.
void ReleaseAllBlocks();

}  // namespace chime

#endif  // CHIME_PLATFORM_MEMORY_H_
