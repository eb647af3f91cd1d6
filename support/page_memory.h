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

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

namespace keldrune {

// At least `bytes`, aligned for any object; never null (std::bad_alloc).
void* page_allocate(std::size_t bytes);
// `bytes` as given to page_allocate.
void page_free(void* p, std::size_t bytes) noexcept;
// Makes the whole pages inside [p, p + bytes) present for writing, in one
// call where the kernel can; the bytes are left as they are.
void prefault(void* p, std::size_t bytes) noexcept;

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
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
  }
  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace keldrune
