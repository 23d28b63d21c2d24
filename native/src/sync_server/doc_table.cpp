/*
 * Keeps pointers to separately allocated documents in a power-of-two array of slots, probed one
 * after another from the hash's low bits. Look-ups and removals go through find_slot, while insert
 * and grow fill free slots through place. Ownership passes through Node: insert takes the document
 * from one and extract returns it in one, so the document itself never moves. The table has no
 * lock, so callers must keep changes apart from other use.
 */
#include "sync_server/doc_table.h"

#include <memory>
#include <new>

namespace morvid::sync_server {

DocumentTable::Node& DocumentTable::Node::operator=(Node&& other) noexcept {
  if (this != &other) {
    reset();
    doc_ = std::exchange(other.doc_, nullptr);
    memory_ = std::exchange(other.memory_, nullptr);
  }
  return *this;
}

void DocumentTable::Node::reset() {
  if (doc_ == nullptr) return;
  std::destroy_at(doc_);
  memory_->deallocate(doc_, sizeof(ReplicationDoc), alignof(ReplicationDoc));
  doc_ = nullptr;
  memory_ = nullptr;
}

DocumentTable::Node DocumentTable::make_node(ReplicationDoc doc, std::pmr::memory_resource* memory) {
  void* place = memory->allocate(sizeof(ReplicationDoc), alignof(ReplicationDoc));
  return Node(new (place) ReplicationDoc(std::move(doc)), memory);
}

DocumentTable::~DocumentTable() {
  if (slots_ == nullptr) return;
  for (std::size_t i = 0; i <= mask_; ++i) {
    // The temporary node takes the document over, destroys it and returns its memory.
    if (slots_[i].doc != nullptr) Node(slots_[i].doc, memory_).reset();
  }
  memory_->deallocate(slots_, (mask_ + 1) * sizeof(Slot), alignof(Slot));
}

// A miss gives 0 without slots and the capacity otherwise, so callers must test slots_ as well as
// the range. The loop ends because growth always leaves free slots.
std::size_t DocumentTable::find_slot(std::string_view id, std::uint64_t hash) const {
  if (slots_ == nullptr) return 0;
  for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.doc == nullptr) return mask_ + 1;
    if (slot.hash == hash && slot.doc->id == id) return i;
  }
}

ReplicationDoc* DocumentTable::find(std::string_view id, std::uint64_t hash) {
  const std::size_t i = find_slot(id, hash);
  return slots_ != nullptr && i <= mask_ ? slots_[i].doc : nullptr;
}

const ReplicationDoc* DocumentTable::find(std::string_view id, std::uint64_t hash) const {
  const std::size_t i = find_slot(id, hash);
  return slots_ != nullptr && i <= mask_ ? slots_[i].doc : nullptr;
}

// Compares no ids and needs a free slot: an id already held would be stored a second time.
void DocumentTable::place(Slot slot) {
  std::size_t i = slot.hash & mask_;
  while (slots_[i].doc != nullptr) i = (i + 1) & mask_;
  slots_[i] = slot;
}

// At three quarters full the table doubles: a look-up that misses then reads a few slots, mostly
// within one or two cache lines.
void DocumentTable::grow() {
  const std::size_t old_capacity = slots_ == nullptr ? 0 : mask_ + 1;
  const std::size_t capacity = old_capacity == 0 ? kFirstCapacity : old_capacity * 2;
  Slot* old = slots_;
  slots_ = static_cast<Slot*>(memory_->allocate(capacity * sizeof(Slot), alignof(Slot)));
  for (std::size_t i = 0; i < capacity; ++i) slots_[i] = Slot{0, nullptr};
  // Set before the old slots are placed again, since place finds their new starts with it.
  mask_ = capacity - 1;
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (old[i].doc != nullptr) place(old[i]);
  }
  if (old != nullptr) memory_->deallocate(old, old_capacity * sizeof(Slot), alignof(Slot));
}

ReplicationDoc& DocumentTable::insert(Node node, std::uint64_t hash) {
  // Of 16 slots 12 may be filled; the 13th document gives 52 > 48 and doubles the table first. The
  // node still owns its document if growing throws.
  if (slots_ == nullptr || (size_ + 1) * 4 > (mask_ + 1) * 3) grow();
  ReplicationDoc* doc = node.release();
  place(Slot{hash, doc});
  ++size_;
  return *doc;
}

DocumentTable::Node DocumentTable::extract(std::string_view id) {
  std::size_t i = find_slot(id, hash_of(id));
  if (slots_ == nullptr || i > mask_) return Node();
  Node taken(slots_[i].doc, memory_);
  --size_;
  // Backward shift: each later slot of the run moves into the gap unless its own start lies
  // between the gap and it, so that no run is broken and no marker of a removal is needed.
  for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
    if (slots_[j].doc == nullptr) break;
    const std::size_t home = slots_[j].hash & mask_;
    // The second case is a run that wraps past the end. With 16 slots, a gap at 14 and j at 1, a
    // start of 15 stays, but a start of 14 moves into the gap, or its look-up would stop there.
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot{0, nullptr};
  return taken;
}

}  // namespace morvid::sync_server
