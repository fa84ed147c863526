// Errors as values: every fallible core operation returns a Result, which the
// binding layer turns into a Python exception at the method boundary.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace quillon {

// Which Python exception an error becomes; the mapping lives in one table in
// the binding layer.
enum class ErrorKind : std::uint8_t {
  Os,       // socket and system failures -> OSError
  Value,    // bad arguments, malformed data -> ValueError
  Runtime,  // state and cipher failures -> RuntimeError
  Fault,    // broken invariant -> NativeFault
};

struct Error {
  ErrorKind kind = ErrorKind::Fault;
  std::string message;

  static Error os(std::string message) { return {ErrorKind::Os, std::move(message)}; }
  static Error value(std::string message) { return {ErrorKind::Value, std::move(message)}; }
  static Error runtime(std::string message) { return {ErrorKind::Runtime, std::move(message)}; }
  static Error fault(std::string message) { return {ErrorKind::Fault, std::move(message)}; }

  bool operator==(const Error&) const = default;
};

// Marks a value as the failure side when constructing a Result whose error
// type could be confused with the value type.
template <class E>
struct Failure {
  E error;
};
template <class E>
Failure(E) -> Failure<E>;

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class F>
  Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT
  template <class F>
  Result(Failure<F> failure) : error_(std::move(failure.error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace quillon
