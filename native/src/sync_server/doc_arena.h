// Where the document store keeps its documents: their texts and the entries of its maps and
// indexes. Each document's first touch of new memory is a large part of what storing it costs
// (the kernel maps, and here the virtual machine backs, every fresh page), so the arena takes
// memory from the system in 4 MiB runs aligned to 2 MiB and asks for huge pages on them. Blocks
// up to 4 KiB are cut from the runs in 16-byte size classes, and a freed block is kept on its
// class's list for the next block of that size; larger blocks come from the heap. The runs go
// back to the system with the arena. Thread-safe: the push route stages documents before it takes
// the store's lock and frees what it replaced after letting the lock go.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>
#include <mutex>
#include <vector>

namespace morvid::sync_server {

class DocArena final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t kGrain = 16;
  static constexpr std::size_t kLargestPooled = 4096;
  static constexpr std::size_t kRunBytes = std::size_t{4} << 20;

  DocArena() = default;
  DocArena(const DocArena&) = delete;
  DocArena& operator=(const DocArena&) = delete;
  ~DocArena() override;

  // Memory taken from the system in runs so far (not what is in use).
  std::size_t reserved_bytes() const;
  // Pooled blocks handed out and not given back.
  std::size_t blocks_in_use() const;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  static bool pooled(std::size_t bytes, std::size_t alignment) {
    return bytes <= kLargestPooled && alignment <= kGrain;
  }
  void new_run();  // with mutex_ held

  struct FreeBlock {
    FreeBlock* next;
  };
  mutable std::mutex mutex_;
  std::array<FreeBlock*, kLargestPooled / kGrain + 1> free_{};
  char* next_ = nullptr;  // the unused rest of the newest run
  char* end_ = nullptr;
  std::vector<void*> runs_;
  std::size_t in_use_ = 0;
};

}  // namespace morvid::sync_server
