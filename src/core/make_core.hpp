// Construction and growth that never let an exception out of a core.
#pragma once
#include <new>

namespace vx {

// Runs `grow` (sizing vectors and the like); false when it threw, for example
// std::bad_alloc or std::length_error.
template <class F>
bool try_alloc(F&& grow) noexcept {
    try {
        grow();
        return true;
    } catch (...) {
        return false;
    }
}

// A value-initialised T on the heap, then `init` on it; null when either the
// allocation or `init` throws (the partly built T is deleted).
template <class T, class Init>
T* make_core(Init&& init) noexcept {
    T* core = new (std::nothrow) T{};
    if (core == nullptr) return nullptr;
    if (!try_alloc([&] { init(*core); })) {
        delete core;
        return nullptr;
    }
    return core;
}

template <class T>
T* make_core() noexcept {
    return make_core<T>([](T&) {});
}

}  // namespace vx
