#pragma once
// Box<T>: an owned heap value with value semantics (deep copy), used to keep large payloads of
// sum types cheap to move. T may be incomplete where Box<T> is declared; the special members
// are instantiated only where they are used.
#include <memory>
#include <utility>

namespace tz {

template <class T>
class Box {
 public:
  Box() = delete;
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace tz
