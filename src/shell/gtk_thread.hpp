#pragma once
// The two ways back to the GTK thread: fire and forget, and run there with the answer for a waiting worker.
// The GTK thread itself never waits for a worker.
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace velmora::shell {

class GtkThread {
  public:
    // The calling thread is the GTK thread from now on (the shell's build step).
    void bind_to_this_thread() { id_ = std::this_thread::get_id(); }
    bool is_current() const { return std::this_thread::get_id() == id_; }

    // Fire and forget; runs at once when already on the GTK thread.
    void post(std::function<void()> fn) const {
        if (is_current()) {
            fn();
            return;
        }
        post_later(std::move(fn));
    }

    // Queued on the GTK loop even when called on the GTK thread (to leave a signal handler first).
    static void post_later(std::function<void()> fn);

    // Runs on the GTK thread and gives the result to the waiting worker.
    template <class T> T on_gtk(std::function<T()> fn) const {
        if (is_current()) return fn();
        auto done = std::make_shared<std::promise<T>>();
        auto fut = done->get_future();
        post([fn = std::move(fn), done] { done->set_value(fn()); });
        return fut.get();
    }

  private:
    std::thread::id id_;
};

} // namespace velmora::shell
