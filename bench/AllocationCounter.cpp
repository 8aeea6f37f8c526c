// The replaced global allocation functions: each counts one allocation and hands the request
// to malloc. Every form of operator new and delete is replaced, so that no allocation slips by
// through a form left to the standard library, and none is freed by the wrong allocator.
#include "bench/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Shared by every thread, hence atomic. Its constant initialisation means that allocations made by
// other static initialisers are counted too, whatever order those run in.
std::atomic<std::uint64_t> processCount{0};
// Each thread touches only its own copy, so a plain increment is enough.
thread_local std::uint64_t threadCount = 0;

// Runs inside operator new, so it must not allocate: that would call it again without end. Both
// callers count before they ask for memory, so a failed request counts as well.
void count() noexcept {
    ++threadCount;
    // Relaxed is enough because the total orders no other memory between threads.
    processCount.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
    count();
    // malloc(0) may return null, which would look like a failure here; one byte gives operator new
    // the non-null pointer it owes.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    count();
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    // For 20 bytes aligned to 16, rounded is 35 / 16 * 16 = 32. Size 0 rounds to 0, so one whole
    // alignment unit is requested instead.
    if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace tarsen::bench {

// Only ever grows, as frees are not subtracted: the difference of two readings on one thread is
// the number of allocations between them.
std::uint64_t allocationsOnThisThread() noexcept {
    return threadCount;
}

std::uint64_t allocationsInProcess() noexcept {
    return processCount.load(std::memory_order_relaxed);
}

}  // namespace tarsen::bench

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
// The bad_alloc thrown by allocate() must not leave a noexcept function, so it becomes the null
// result.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

// Null is allowed, as free ignores it.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
// Memory from aligned_alloc goes back through plain free, so the alignment is not needed.
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
