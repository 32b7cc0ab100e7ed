#include "core/threads/cancel.h"

#include <map>
#include <thread>
#include <vector>

namespace tz {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<CancelState>> children;
  // The callback being run by fire(), so that dropping its registration can wait for it.
  uint64_t running = 0;
  std::thread::id runner;

  void fire() {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::unique_lock lk(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      cv.notify_all();
      // One callback at a time, each taken out of the map while the lock is held: a
      // registration dropped meanwhile either removes its callback before it runs or waits for
      // it to finish.
      while (!callbacks.empty()) {
        auto it = callbacks.begin();
        running = it->first;
        runner = std::this_thread::get_id();
        std::function<void()> fn = std::move(it->second);
        callbacks.erase(it);
        lk.unlock();
        fn();
        fn = nullptr;
        lk.lock();
        running = 0;
        cv.notify_all();
      }
    }
    for (auto& w : kids)
      if (auto k = w.lock()) k->fire();
  }

  // Removes a callback; when it is running on another thread right now, waits until it returns.
  void remove(uint64_t id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id)) return;
    if (running == id && runner != std::this_thread::get_id())
      cv.wait(lk, [&] { return running != id; });
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<CancelState>()) {}
CancellationToken::CancellationToken(std::shared_ptr<CancelState> s) : state_(std::move(s)) {}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<CancelState>();
  bool already;
  {
    std::lock_guard lk(state_->mu);
    already = state_->cancelled;
    if (!already) {
      // Drop links to children that are gone, so long-lived parents do not grow without bound.
      auto& ch = state_->children;
      std::erase_if(ch, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
      ch.push_back(c);
    }
  }
  if (already) c->cancelled = true;
  return CancellationToken(c);
}

void CancellationToken::cancel() const {
  state_->fire();
}

bool CancellationToken::cancelled() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->cancelled; });
}

void CancellationToken::wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->cancelled; });
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->cancelled) {
      r.id_ = state_->next_id++;
      r.state_ = state_;
      state_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

CancellationToken::Registration& CancellationToken::Registration::operator=(
    Registration&& o) noexcept {
  if (this != &o) {
    if (auto s = state_.lock()) s->remove(id_);
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancellationToken::Registration::~Registration() {
  if (auto s = state_.lock()) s->remove(id_);
}

}  // namespace tz
