#include <vorn/mem_pool>

#include <cstddef>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_POOL_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_POOL_POISON 1
#endif
#endif

#ifdef VORN_POOL_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace vorn {

namespace {

// In AddressSanitizer builds the pool marks what nobody may touch: a fresh
// chunk and every free block are poisoned, and a block handed out is opened
// for exactly the bytes asked for. So a read of a freed text buffer, or a
// write past the end of a block, is reported like one of heap memory.
#ifdef VORN_POOL_POISON
void poison(void* p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(void* p, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
void poison(void*, std::size_t) {}
void unpoison(void*, std::size_t) {}
#endif

constexpr unsigned smallLimit = 256;
constexpr unsigned mediumLimit = 8192;
constexpr int smallClasses = 64;
constexpr int mediumClasses = 248;
constexpr unsigned smallStep = 4;
constexpr unsigned mediumStep = 32;

// A free block holds the pointer to the next one, so every block is at least
// a pointer wide and aligned like one (no change on a 32-bit build).
constexpr unsigned roundToPointer(unsigned size) {
  return (size + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
}

void*& nextOf(void* block) { return *static_cast<void**>(block); }

}  // namespace

struct mem_pool::impl {
  int chunkBytes;
  int minCount;
  std::vector<void*> chunks;
#ifdef VORN_POOL_POISON
  std::vector<std::size_t> chunkSizes;  // to open each chunk again before it goes back
#endif
  void* smallHeads[smallClasses];
  void* mediumHeads[mediumClasses];

  impl(int chunkBytes, int minCount) : chunkBytes(chunkBytes), minCount(minCount), smallHeads(), mediumHeads() {
    chunks.reserve(64);
  }

  ~impl() {
#ifdef VORN_POOL_POISON
    for (std::size_t i = 0; i != chunks.size(); ++i) unpoison(chunks[i], chunkSizes[i]);
#endif
    for (void* chunk : chunks) ::operator delete(chunk);
  }

  void* newChunk(std::size_t bytes) {
    // Room for the entry first, so that a chunk once taken is always recorded.
    // The room doubles: growing it by one entry would copy the whole record for
    // every new chunk, which is quadratic in a pool that holds many chunks.
    if (chunks.size() == chunks.capacity()) chunks.reserve(2 * chunks.size());
#ifdef VORN_POOL_POISON
    chunkSizes.reserve(chunks.capacity());
#endif
    void* chunk = ::operator new(bytes);
    chunks.push_back(chunk);
#ifdef VORN_POOL_POISON
    chunkSizes.push_back(bytes);
#endif
    return chunk;
  }

  void refill(void*& head, unsigned size, unsigned step) {
    const unsigned blockBytes = roundToPointer(step * ((size + step - 1) / step));
    unsigned count = static_cast<unsigned>(chunkBytes) / blockBytes;
    if (count < static_cast<unsigned>(minCount)) count = static_cast<unsigned>(minCount);
    // Worked out in the width of a size: a large minimum count must not wrap.
    char* chunk = static_cast<char*>(newChunk(static_cast<std::size_t>(count) * blockBytes));
    for (std::size_t i = 0; i + 1 < count; ++i)
      nextOf(chunk + i * blockBytes) = chunk + (i + 1) * blockBytes;
    nextOf(chunk + (count - 1) * blockBytes) = head;
    head = chunk;
    poison(chunk, static_cast<std::size_t>(count) * blockBytes);
  }

  void*& headFor(unsigned size) {
    if (size <= smallLimit) return smallHeads[(size - 1) / smallStep];
    return mediumHeads[(size - smallLimit - 1) / mediumStep];
  }
};

mem_pool::mem_pool(int chunkBytes, int minCount) : state(new impl(chunkBytes, minCount)) {}

mem_pool::~mem_pool() { delete state; }

void* mem_pool::allocate(unsigned size) {
  if (size == 0) size = 1;
  if (size > mediumLimit) return ::operator new(size);
  void*& head = state->headFor(size);
  if (head == nullptr) state->refill(head, size, size <= smallLimit ? smallStep : mediumStep);
  void* block = head;
  unpoison(block, sizeof(void*));
  head = nextOf(block);
  poison(block, blockSize(size));
  unpoison(block, size);
  return block;
}

void mem_pool::free(void* block, unsigned size) {
  if (size == 0) size = 1;
  if (size > mediumLimit) {
    ::operator delete(block);
    return;
  }
  void*& head = state->headFor(size);
  unpoison(block, sizeof(void*));
  nextOf(block) = head;
  head = block;
  poison(block, blockSize(size));
}

int mem_pool::chunkCount() const { return static_cast<int>(state->chunks.size()); }

unsigned mem_pool::blockSize(unsigned size) {
  if (size == 0) size = 1;
  if (size > mediumLimit) return size;
  const unsigned step = size <= smallLimit ? smallStep : mediumStep;
  return roundToPointer(step * ((size + step - 1) / step));
}

}  // namespace vorn
