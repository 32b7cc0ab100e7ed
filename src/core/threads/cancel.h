#pragma once
// A hierarchical cancellation token. Cancelling a token cancels every child made from it (and
// their children); cancelling a child leaves its parent alone. Waiters block on a condition
// variable, and callbacks registered with on_cancel run once, on the cancelling thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tz {

class CancellationToken {
 public:
  CancellationToken();  // a fresh root token
  CancellationToken child() const;
  void cancel() const;
  bool cancelled() const;
  // Blocks until cancelled or until the timeout passes; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;
  void wait() const;

  // Runs `fn` once when the token is cancelled (at once when it already is). The returned
  // registration removes the callback when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class CancellationToken;
    std::weak_ptr<struct CancelState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  bool operator==(const CancellationToken& o) const { return state_ == o.state_; }

 private:
  explicit CancellationToken(std::shared_ptr<struct CancelState> s);
  std::shared_ptr<struct CancelState> state_;
};

}  // namespace tz
