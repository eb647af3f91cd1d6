#include "support/page_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace keldrune {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Below this the ordinary allocator's reuse is worth more than bulk faults;
// from here on it maps fresh pages for each buffer too.
constexpr std::size_t large = std::size_t{128} << 10;
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t page_size() {
  static const std::size_t size = [] {
    long s = ::sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
  }();
  return size;
}

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The large buffers are carved one after another out of one stretch of
// address space, where a buffer of a megabyte or more lies in 2 MiB pages
// from the one it starts in to the one it ends in: the next buffer begins in
// the rest of its last page. Mapped each on its own, every buffer ended in
// 4 KiB pages, each made present, charged and freed apart, and a file's
// decoded records and its image were two such ragged ends. Smaller buffers,
// all that small books have, lie in 4 KiB pages, which hold no more memory
// than they need. Room freed at the top is taken again, its pages still
// present; a buffer freed below one still held gives its whole 2 MiB pages
// back. A buffer there is no room for is mapped on its own.
class Stretch {
 public:
  // Page-rounded `length` bytes, or null.
  void* take(std::size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reserved_) reserve();
    if (base_ == 0 || length > size - top_) return nullptr;
    held_.push_back({top_, length});
    void* at = reinterpret_cast<void*>(base_ + top_);
    top_ += length;
    return at;
  }

  // False when `p` is not from here.
  bool give(void* p, std::size_t length) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard<std::mutex> lock(mutex_);
    if (base_ == 0 || at < base_ || at >= base_ + size) return false;
    const std::size_t offset = at - base_;
    for (std::size_t i = held_.size(); i-- > 0;) {
      if (held_[i].offset != offset) continue;
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    // Held buffers lie in the order they were taken, the last one highest.
    const std::size_t top = held_.empty() ? 0 : held_.back().offset + held_.back().length;
    if (top < top_) {
      top_ = top;
    } else {
      std::uintptr_t first = round_up(at, huge_page);
      std::uintptr_t last = (at + length) / huge_page * huge_page;
      if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
    return true;
  }

 private:
  struct Held {
    std::size_t offset;
    std::size_t length;
  };
  // Address space only: nothing is charged until it is touched.
  static constexpr std::size_t size = std::size_t{256} << 20;

  void reserve() {
    reserved_ = true;
    const std::size_t wide = size + huge_page;
    void* m = ::mmap(nullptr, wide, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return;
    auto start = reinterpret_cast<std::uintptr_t>(m);
    std::uintptr_t aligned = round_up(start, huge_page);
    if (aligned > start) ::munmap(m, aligned - start);
    if (start + wide > aligned + size)
      ::munmap(reinterpret_cast<void*>(aligned + size), start + wide - (aligned + size));
    base_ = aligned;
  }

  std::mutex mutex_;
  bool reserved_ = false;
  std::uintptr_t base_ = 0;  // 0 when there is no stretch
  std::size_t top_ = 0;
  std::vector<Held> held_;
};

// Never destroyed: buffers may be freed as the program ends.
Stretch& stretch() {
  static Stretch* s = new Stretch;
  return *s;
}

}  // namespace

void settle_allocator() noexcept {
  if (sanitized) return;
  // The largest the allocator takes; past it a buffer is mapped as before.
  constexpr int most = 32 << 20;
  ::mallopt(M_MMAP_THRESHOLD, most);
  ::mallopt(M_TRIM_THRESHOLD, most);
  ::mallopt(M_TOP_PAD, 4 << 20);
}

void heap_in_huge_pages() noexcept {
  static bool done = false;
  if (sanitized || done) return;
  done = true;
  // A block from the heap's top makes the heap reach past it; of the bytes
  // there, taking and freeing it touches only the top's header at its end.
  // (A block the heap does not give, mapped apart, lies above the break.)
  constexpr std::size_t reach = 3 * huge_page;
  void* probe = std::malloc(reach);
  if (probe == nullptr) return;
  const auto from = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  const auto top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (from >= top || top - from > (std::size_t{64} << 20)) return;
  // The whole 2 MiB pages in between, untouched, are advised huge before
  // anything touches them; a page touched first as 4 KiB never becomes one.
  const std::uintptr_t first = round_up(from + 64, huge_page);
  const std::uintptr_t last = (from + reach) / huge_page * huge_page;
  if (last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  // The stretch below the first of them is held by one block, never touched
  // past its header and never freed, so that what the heap gives next starts
  // at that page.
  static void* below = nullptr;
  below = std::malloc(first - from - 2 * sizeof(std::size_t));
  if (below != probe) {
    std::free(below);
    below = nullptr;
  }
}

void prefault(void* p, std::size_t bytes) noexcept {
  const std::size_t page = page_size();
  auto from = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t first = round_up(from, page);
  std::uintptr_t last = (from + bytes) / page * page;
  if (last <= first) return;
  // Each whole 2 MiB inside the range may be one page, if the kernel has it
  // to give; none reaches past the range, so the memory held stays the same.
  std::uintptr_t huge_first = round_up(first, huge_page);
  std::uintptr_t huge_last = last / huge_page * huge_page;
  if (huge_last > huge_first) ::madvise(reinterpret_cast<void*>(huge_first), huge_last - huge_first, MADV_HUGEPAGE);
  // An old kernel says EINVAL: the pages then fault in when touched.
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

void* page_allocate(std::size_t bytes) {
  if (sanitized || bytes < large) return ::operator new(bytes);
  std::size_t length = round_up(bytes, page_size());
  if (void* taken = stretch().take(length)) {
    if (length >= huge_page / 2) {
      const auto from = reinterpret_cast<std::uintptr_t>(taken) / huge_page * huge_page;
      const std::uintptr_t to = round_up(reinterpret_cast<std::uintptr_t>(taken) + length, huge_page);
      ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    prefault(taken, length);
    return taken;
  }
  void* at = MAP_FAILED;
  if (length >= huge_page) {
    // A mapping a huge page longer, trimmed so that its start is 2 MiB
    // aligned: more of the buffer then lies in whole huge pages.
    std::size_t wide = length + huge_page;
    void* m = ::mmap(nullptr, wide, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      auto base = reinterpret_cast<std::uintptr_t>(m);
      std::uintptr_t aligned = round_up(base, huge_page);
      if (aligned > base) ::munmap(m, aligned - base);
      std::uintptr_t end = aligned + length;
      if (base + wide > end) ::munmap(reinterpret_cast<void*>(end), base + wide - end);
      at = reinterpret_cast<void*>(aligned);
    }
  }
  if (at == MAP_FAILED) at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // page_free unmaps every large buffer, so none may come from elsewhere.
  if (at == MAP_FAILED) throw std::bad_alloc();
  prefault(at, length);
  return at;
}

void page_free(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (sanitized || bytes < large) {
    ::operator delete(p);
    return;
  }
  const std::size_t length = round_up(bytes, page_size());
  if (!stretch().give(p, length)) ::munmap(p, length);
}

}  // namespace keldrune
