// Memory for the large tables of a whole system's file lists. They are touched all over while
// they are built and looked up; with small pages that is a page fault and a TLB miss for nearly
// every pattern, so large blocks ask the kernel for transparent huge pages. Where the kernel
// gives none, nothing changes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

/// Asks for huge pages over the 2 MiB-aligned part of [data, data + size) that is not yet touched.
inline void prefer_huge_pages(void* data, size_t size) {
  constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(HUGE_PAGE - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

/// A standard allocator whose blocks of HUGE_BLOCK bytes or more are mapped on their own, with
/// huge pages preferred.
template <typename T>
struct huge_page_allocator {
  using value_type = T;
  static constexpr size_t HUGE_BLOCK = size_t{4} << 20;

  huge_page_allocator() = default;
  template <typename U>
  huge_page_allocator(const huge_page_allocator<U>&) {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < HUGE_BLOCK) return static_cast<T*>(::operator new(bytes));
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    prefer_huge_pages(data, bytes);
    return static_cast<T*>(data);
  }
  void deallocate(T* data, size_t n) {
    if (n * sizeof(T) < HUGE_BLOCK)
      ::operator delete(data);
    else
      munmap(data, n * sizeof(T));
  }
  template <typename U>
  bool operator==(const huge_page_allocator<U>&) const { return true; }
};
