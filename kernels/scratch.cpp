#include "scratch.h"

#include <cstdlib>

namespace kern {

ScratchArena::~ScratchArena()
{
    for (int i = 0; i < blockCount; i++)
        free(blocks[i].memory);
}

void* ScratchArena::Take(std::size_t bytes)
{
    bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    if (bytes == 0)
        bytes = kAlignment;
    if (blockCount == 0 || blocks[blockCount - 1].size - used < bytes) {
        if (blockCount == kMaxBlocks)
            throw std::bad_alloc();
        std::size_t size = blockCount == 0 ? wanted : 2 * blocks[blockCount - 1].size;
        if (size < bytes)
            size = bytes;
        void* memory = nullptr;
        if (posix_memalign(&memory, kAlignment, size) != 0)
            throw std::bad_alloc();
        blocks[blockCount++] = Block{static_cast<unsigned char*>(memory), size};
        used = 0;
    }
    void* memory = blocks[blockCount - 1].memory + used;
    used += bytes;
    total += bytes;
    return memory;
}

// One block that held the whole call is kept (when small enough); a call
// that needed several leaves a hint so that the next call's first block
// holds them all.
void ScratchArena::EndCall()
{
    bool keep = blockCount == 1 && blocks[0].size <= kKeptBytes;
    wanted = total <= kKeptBytes ? total : 0;
    if (!keep) {
        for (int i = 0; i < blockCount; i++)
            free(blocks[i].memory);
        blockCount = 0;
    }
    used = 0;
    total = 0;
}

ScratchArena& ThreadScratch()
{
    thread_local ScratchArena arena;
    return arena;
}

}  // namespace kern
