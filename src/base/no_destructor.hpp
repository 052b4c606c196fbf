#pragma once
// A process-wide value that is built in place and never destroyed. A thread still running
// while the process exits (a detached one that has just been cancelled, say) may reach it
// after every static destructor has run; with a destroyed value it would call through a
// dead object.

#include <new>
#include <utility>

namespace qf {

template <class T>
class NoDestructor {
public:
    template <class... Args>
    explicit NoDestructor(Args&&... args) {
        ::new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    [[nodiscard]] T& operator*() { return *get(); }
    [[nodiscard]] T* operator->() { return get(); }
    [[nodiscard]] T* get() { return std::launder(reinterpret_cast<T*>(m_storage)); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

}  // namespace qf
