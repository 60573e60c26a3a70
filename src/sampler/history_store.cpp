#include "sampler/history_store.hpp"

#include <bit>
#include <cstring>
#include <utility>

namespace tarnwick {

namespace {

// A free block's header: the block given back before it, and its size.
struct Header {
  node_index *next;
  std::size_t words;
};
static_assert(sizeof(Header) <= 4 * sizeof(node_index));

Header read_header(const node_index *block) noexcept {
  Header header{};
  std::memcpy(&header, block, sizeof(header));
  return header;
}

void write_header(node_index *block, const Header &header) noexcept {
  std::memcpy(block, &header, sizeof(header));
}

// The class of blocks of up to 2^c words.
std::size_t class_of(std::size_t words) noexcept {
  return static_cast<std::size_t>(std::bit_width(words - 1));
}

} // namespace

HistoryStore::Shared::~Shared() {
  for (node_index *block : large) {
    delete[] block;
  }
}

node_index *HistoryStore::allocate(std::size_t words) {
  if (words > kLargeWords) {
    std::unique_ptr<node_index[]> block(new node_index[words]);
    const std::scoped_lock lock(shared_->large_lock);
    shared_->large.insert(block.get());
    return block.release();
  }
  Slab &slab = shared_->slabs.local();
  // Even sizes keep every block's header aligned.
  words += words % 2;
  node_index *&free = slab.free[class_of(words)];
  if (free != nullptr) {
    const Header header = read_header(free);
    if (header.words >= words) {
      return std::exchange(free, header.next);
    }
  }
  if (slab.left < words) {
    slab.chunks.emplace_back(new node_index[kChunkWords]);
    slab.next = slab.chunks.back().get();
    slab.left = kChunkWords;
  }
  slab.left -= words;
  return std::exchange(slab.next, slab.next + words);
}

void HistoryStore::release(node_index *block, std::size_t words) noexcept {
  if (words > kLargeWords) {
    {
      const std::scoped_lock lock(shared_->large_lock);
      shared_->large.erase(block);
    }
    delete[] block;
    return;
  }
  words += words % 2;
  Slab *slab = nullptr;
  try {
    slab = &shared_->slabs.local();
  } catch (...) {
    return; // no slab for this thread: the block waits for the chunks' end
  }
  node_index *&free = slab->free[class_of(words)];
  write_header(block, {.next = free, .words = words});
  free = block;
}

} // namespace tarnwick
