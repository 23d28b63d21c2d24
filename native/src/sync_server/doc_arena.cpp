/*
 * Cuts small blocks from large mapped runs and recycles freed ones through a free list for each
 * size class. An allocation tries its class's list, then the rest of the newest run, then a new
 * run. Allocation and release choose between pool and heap by the same test, so a block must be
 * given back with the size and alignment it was asked for.
 */
#include "sync_server/doc_arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace morvid::sync_server {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Rounds up to whole grains: 1 to 16 bytes give class 1, 17 gives 2 and 4096 gives 256.
std::size_t size_class(std::size_t bytes) { return (bytes + DocArena::kGrain - 1) / DocArena::kGrain; }

}  // namespace

DocArena::~DocArena() {
  for (void* run : runs_) ::munmap(run, kRunBytes);
}

std::size_t DocArena::reserved_bytes() const {
  std::lock_guard lock(mutex_);
  return runs_.size() * kRunBytes;
}

std::size_t DocArena::blocks_in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

void DocArena::new_run() {
  // Room for the pointer is made before mapping, so that push_back below cannot throw and lose a
  // mapped run.
  runs_.reserve(runs_.size() + 1);
  // Mapped with a huge page's worth to spare, then trimmed to an aligned run, so that the whole
  // run can be backed by huge pages.
  const std::size_t mapped = kRunBytes + kHugePage;
  void* area = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(area);
  // With start at 5 MiB, aligned is 6 MiB: 1 MiB is cut off the front and, as the run ends at 10
  // MiB of 11, 1 MiB off the back.
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(area, aligned - start);
  const std::uintptr_t tail = aligned + kRunBytes;
  if (start + mapped > tail) ::munmap(reinterpret_cast<void*>(tail), start + mapped - tail);
  void* run = reinterpret_cast<void*>(aligned);
  // Advice only: where huge pages are off, the run is ordinary memory.
  (void)::madvise(run, kRunBytes, MADV_HUGEPAGE);
  runs_.push_back(run);
  next_ = static_cast<char*>(run);
  end_ = next_ + kRunBytes;
}

void* DocArena::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (!pooled(bytes, alignment)) return ::operator new(bytes, std::align_val_t(alignment));
  const std::size_t cls = size_class(bytes == 0 ? 1 : bytes);
  std::lock_guard lock(mutex_);
  if (FreeBlock* block = free_[cls]) {
    free_[cls] = block->next;
    ++in_use_;
    return block;
  }
  const std::size_t size = cls * kGrain;
  // Both pointers are null at first, so the first block also comes this way.
  if (static_cast<std::size_t>(end_ - next_) < size) new_run();
  void* block = next_;
  next_ += size;
  ++in_use_;
  return block;
}

void DocArena::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  if (!pooled(bytes, alignment)) {
    ::operator delete(p, bytes, std::align_val_t(alignment));
    return;
  }
  const std::size_t cls = size_class(bytes == 0 ? 1 : bytes);
  std::lock_guard lock(mutex_);
  auto* block = static_cast<FreeBlock*>(p);
  // The link is written into the freed block itself, whose contents are lost.
  block->next = free_[cls];
  free_[cls] = block;
  --in_use_;
}

}  // namespace morvid::sync_server
