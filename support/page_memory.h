// Memory for the run's few large buffers (a file's decoded records, a file as
// it was read). Fresh anonymous memory costs the kernel one fault per 4 KiB
// page as it is first touched; a buffer of some megabytes is thousands of
// faults, about as much time as decoding it. Here such a buffer is mapped on
// its own and its pages made present in one call, in 2 MiB pages where the
// kernel gives them. Where the kernel refuses, the pages fault in as they are
// touched, as from any allocation: nothing but the time changes. Under the
// address sanitizer every buffer comes from the ordinary allocator, so that
// it still sees each one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace keldrune {

// Sets the ordinary allocator up for one run: every buffer it gives comes
// from its heap, which keeps what is freed for what is asked for next, and
// grows a few megabytes at a time. Fresh memory costs the kernel a fault and
// a page of zeros for every 4 KiB; by default each buffer of 128 KiB or more
// (the undo record, a file's old bytes, the report's text) was mapped afresh
// and given back when freed. Called once, first thing.
void settle_allocator() noexcept;
// From here on the heap gives its blocks from 2 MiB pages, where the kernel
// has them: for a run that is about to fill megabytes of it (the report's
// and the log's texts, the undo record, the records' copies), which then cost
// a fault and a page of zeros per 2 MiB instead of one per 4 KiB. A run that
// fills little would pay a whole page for it. Once in a process; nothing
// where the heap is not the allocator's (the sanitizers').
void heap_in_huge_pages() noexcept;

// At least `bytes`, aligned for any object; never null (std::bad_alloc).
void* page_allocate(std::size_t bytes);
// `bytes` as given to page_allocate.
void page_free(void* p, std::size_t bytes) noexcept;
// Makes the whole pages inside [p, p + bytes) present for writing, in one
// call where the kernel can; the bytes are left as they are.
void prefault(void* p, std::size_t bytes) noexcept;

// For an element made in place whose every byte that is ever read is set by
// `write(p)`, of a kind that needs no constructor run (an aggregate of plain
// fields): its fields are not zeroed first only to be overwritten.
template <class W>
struct WrittenBy {
  W write;
};
// Spelled out for compilers that deduce no aggregate's arguments (clang 14).
template <class W>
WrittenBy(W) -> WrittenBy<W>;

template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(page_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { page_free(p, n * sizeof(T)); }
  // A buffer grown only to be overwritten is not filled first.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class W>
    requires std::is_aggregate_v<U> && std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>
  void construct(U* p, WrittenBy<W> made) {
    made.write(p);
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
  }
  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

// A file's bytes as read: sized for a read without being zero-filled first,
// so each page is written once, by the read itself; bytes past a short read
// are cut off, never left to be read. A copy, an assignment and a fill move
// memory in one call each, where the allocator's element-wise default would
// go byte by byte.
class ByteImage : public PageVector<std::uint8_t> {
  using Base = PageVector<std::uint8_t>;

 public:
  ByteImage() = default;
  ByteImage(const ByteImage& other) : Base() { assign(other.begin(), other.end()); }
  ByteImage(ByteImage&&) noexcept = default;
  ByteImage& operator=(const ByteImage& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  ByteImage& operator=(ByteImage&&) noexcept = default;
  ~ByteImage() = default;

  template <std::contiguous_iterator It>
  void assign(It first, It last) {
    const auto n = static_cast<std::size_t>(last - first);
    Base::clear();
    Base::resize(n);
    if (n > 0) std::memmove(Base::data(), std::to_address(first), n);
  }
  // Longer: the new bytes are left to what overwrites them.
  void resize(std::size_t n) { Base::resize(n); }
  // Longer: the new bytes are `value`.
  void resize(std::size_t n, std::uint8_t value) {
    const std::size_t old = Base::size();
    Base::resize(n);
    if (n > old) std::memset(Base::data() + old, value, n - old);
  }
};

inline bool operator==(const ByteImage& a, const std::vector<std::uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace keldrune
