#pragma once
// Managed state objects: one per type, each behind its own mutex, shared by reference count.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace velmora {

template <class T> class Managed {
public:
    template <class... A> explicit Managed(A&&... a) : value_(std::forward<A>(a)...) {}

    // Holds the object's mutex for as long as the guard lives.
    class Guard {
    public:
        Guard(std::mutex& m, T& v) : lock_(m), v_(&v) {}
        T* operator->() { return v_; }
        T& operator*() { return *v_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* v_;
    };

    Guard lock() { return Guard(mutex_, value_); }
    // For state that has its own synchronisation (e.g. a connection pool shared without a mutex).
    T& unlocked() { return value_; }

private:
    std::mutex mutex_;
    T value_;
};

class StateStore {
public:
    // Registers the object for type T; a second registration of the same type is ignored (the first stays).
    template <class T> std::shared_ptr<Managed<T>> manage(std::shared_ptr<Managed<T>> obj) {
        std::unique_lock lock(m_);
        auto [it, inserted] = map_.emplace(std::type_index(typeid(T)), obj);
        return std::static_pointer_cast<Managed<T>>(it->second);
    }
    template <class T, class... A> std::shared_ptr<Managed<T>> emplace(A&&... a) {
        return manage<T>(std::make_shared<Managed<T>>(std::forward<A>(a)...));
    }
    // The object of type T, or null when none is registered.
    template <class T> std::shared_ptr<Managed<T>> try_get() const {
        std::shared_lock lock(m_);
        auto it = map_.find(std::type_index(typeid(T)));
        if (it == map_.end()) return nullptr;
        return std::static_pointer_cast<Managed<T>>(it->second);
    }

private:
    mutable std::shared_mutex m_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

} // namespace velmora
