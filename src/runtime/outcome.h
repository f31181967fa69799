// A value or an error, for runtime operations that end in one of two ways (a joined task, a timed wait).
#pragma once

#include <stdexcept>
#include <utility>
#include <variant>

namespace velmora::runtime {

// Holds either a value or an error in a variant whose index says which, and throws
// std::logic_error when the wrong one is asked for. Callers test ok() first, then read value() or
// error(). Construction and access go by index, not by type, so T and E may be the same type.
template <class T, class E>
class Outcome {
 public:
  static Outcome success(T value) { return Outcome(std::in_place_index<0>, std::move(value)); }
  static Outcome failure(E error) { return Outcome(std::in_place_index<1>, std::move(error)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(true); return std::get<0>(v_); }
  const T& value() const& { check(true); return std::get<0>(v_); }
  // Gives a reference into this outcome, so the result must be moved into an object before a
  // temporary outcome goes. ok() stays true after the move.
  T&& value() && { check(true); return std::get<0>(std::move(v_)); }
  const E& error() const { check(false); return std::get<1>(v_); }

 private:
  template <std::size_t I, class A>
  Outcome(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  void check(bool want_value) const {
    if (ok() != want_value) throw std::logic_error(want_value ? "outcome holds an error" : "outcome holds a value");
  }
  std::variant<T, E> v_;
};

// A variant cannot hold void, so std::monostate stands for success at index 0, which the default
// constructor picks.
template <class E>
class Outcome<void, E> {
 public:
  static Outcome success() { return Outcome(); }
  static Outcome failure(E error) { return Outcome(std::move(error)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) throw std::logic_error("outcome holds an error");
  }
  const E& error() const {
    if (ok()) throw std::logic_error("outcome holds a value");
    return std::get<1>(v_);
  }

 private:
  Outcome() = default;
  explicit Outcome(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  std::variant<std::monostate, E> v_;
};

}  // namespace velmora::runtime
