// The documents of one collection by id. An open-addressed table of (hash of the id, document),
// probed linearly: a look-up reads one run of adjacent slots and, on a matching hash, the
// document's id. The node-based map it replaces followed three or four pointers through memory
// for each look-up, and at the size of a clinic's patients nearly every one of them missed the
// cache: a push spent more on finding where its documents go than on storing them. A slot keeps
// the id's whole hash, so that growing the table never reads a document, and look-ups can be
// made ready (prefetch) from a hash worked out before the store's lock is taken.
//
// The documents themselves live in memory of the table's resource (the store's arena), each at
// a place that stays while it is stored, so that index entries can view its id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <utility>

#include "sync_server/json/replication_doc.h"

namespace morvid::sync_server {

class DocumentTable {
 public:
  // A document in the table's memory that the table does not hold (not yet, or no longer); it is
  // destroyed with the node.
  class Node {
   public:
    Node() = default;
    Node(Node&& other) noexcept
        : doc_(std::exchange(other.doc_, nullptr)), memory_(std::exchange(other.memory_, nullptr)) {}
    Node& operator=(Node&& other) noexcept;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() { reset(); }

    bool empty() const { return doc_ == nullptr; }
    ReplicationDoc& doc() const { return *doc_; }

   private:
    friend class DocumentTable;
    Node(ReplicationDoc* doc, std::pmr::memory_resource* memory) : doc_(doc), memory_(memory) {}
    void reset();
    ReplicationDoc* release() {
      memory_ = nullptr;
      return std::exchange(doc_, nullptr);
    }
    ReplicationDoc* doc_ = nullptr;
    std::pmr::memory_resource* memory_ = nullptr;
  };

  // The document moved into memory of `memory` (which must be the table's to be inserted).
  static Node make_node(ReplicationDoc doc, std::pmr::memory_resource* memory);
  static std::uint64_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }

  explicit DocumentTable(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : memory_(memory) {}
  DocumentTable(const DocumentTable&) = delete;
  DocumentTable& operator=(const DocumentTable&) = delete;
  ~DocumentTable();

  std::pmr::memory_resource* memory() const { return memory_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // hash: hash_of(id).
  ReplicationDoc* find(std::string_view id, std::uint64_t hash);
  const ReplicationDoc* find(std::string_view id, std::uint64_t hash) const;
  ReplicationDoc* find(std::string_view id) { return find(id, hash_of(id)); }
  const ReplicationDoc* find(std::string_view id) const { return find(id, hash_of(id)); }
  std::size_t count(std::string_view id) const { return find(id) ? 1 : 0; }
  // Asks for the slots a look-up of that hash starts at to be brought into the cache.
  void prefetch(std::uint64_t hash) const {
    if (slots_ != nullptr) __builtin_prefetch(&slots_[hash & mask_]);
  }

  // Stores the node's document, whose id the table does not hold yet; hash: hash_of of its id.
  ReplicationDoc& insert(Node node, std::uint64_t hash);
  ReplicationDoc& insert(Node node) {
    const std::uint64_t hash = hash_of(node.doc().id);
    return insert(std::move(node), hash);
  }
  // Takes the document out (an empty node when the table holds none of that id).
  Node extract(std::string_view id);
  bool erase(std::string_view id) { return !extract(id).empty(); }

  // Calls visit(const ReplicationDoc&) for every document, in no particular order.
  template <class Visit>
  void for_each(Visit visit) const {
    if (slots_ == nullptr) return;
    for (std::size_t i = 0; i <= mask_; ++i) {
      if (slots_[i].doc != nullptr) visit(static_cast<const ReplicationDoc&>(*slots_[i].doc));
    }
  }

 private:
  struct Slot {
    std::uint64_t hash;
    ReplicationDoc* doc;  // none: the slot is free
  };
  static constexpr std::size_t kFirstCapacity = 16;

  std::size_t find_slot(std::string_view id, std::uint64_t hash) const;  // capacity when none
  void grow();
  void place(Slot slot);

  std::pmr::memory_resource* memory_;
  Slot* slots_ = nullptr;
  std::size_t mask_ = 0;  // capacity - 1; the capacity is a power of two
  std::size_t size_ = 0;
};

}  // namespace morvid::sync_server
