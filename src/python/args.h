// Argument binding and conversion for members called with the fast call
// (arguments array plus keyword names) or, for constructors, with an argument
// tuple and keyword dict. Every parameter is required and may be given by
// position or by name.
//
// Each conversion kind is a type with `using type` (the converted value) and
// `static std::optional<type> convert(PyObject*)`, which on failure leaves
// the conversion's own exception set. Values that borrow from the arguments
// (spans, PyObject*) are valid while the call holds the interpreter lock.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/runtime.h"

namespace quillon::py {

// A member's name as messages show it ("NativeUDPTransport.connect") and its
// parameter names, without self.
struct Signature {
  const char* function;
  std::span<const char* const> parameters;
};

// Fills `slots` (one per parameter) with borrowed references. On a missing,
// surplus, unknown or doubled argument, sets TypeError and returns false.
bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::span<PyObject*> slots);
bool bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs,
                std::span<PyObject*> slots);

namespace arg {

struct Bytes {
  using type = std::span<const std::uint8_t>;
  static std::optional<type> convert(PyObject* object);
};
struct Str {
  using type = std::string;
  static std::optional<type> convert(PyObject* object);
};
// A str naming a host: as Str, but a NUL character, which the resolver
// would take as the end of the name, is refused with TypeError as Python's
// socket module refuses it.
struct HostName {
  using type = std::string;
  static std::optional<type> convert(PyObject* object);
};
// True or False, or a NumPy boolean scalar.
struct Bool {
  using type = bool;
  static std::optional<type> convert(PyObject* object);
};
struct Float {
  using type = double;
  static std::optional<type> convert(PyObject* object);
};
struct U64 {
  using type = std::uint64_t;
  static std::optional<type> convert(PyObject* object);
};
struct U32 {
  using type = std::uint32_t;
  static std::optional<type> convert(PyObject* object);
};
// Checked as a 32-bit C long first, as the interpreter does where long is
// 32 bits wide, then against 0..65535.
struct U16 {
  using type = std::uint16_t;
  static std::optional<type> convert(PyObject* object);
};
struct I32 {
  using type = std::int32_t;
  static std::optional<type> convert(PyObject* object);
};
// Any object, borrowed.
struct Object {
  using type = PyObject*;
  static std::optional<type> convert(PyObject* object) { return object; }
};
// An iterator over the argument.
struct Iterable {
  using type = PyRef;
  static std::optional<type> convert(PyObject* object);
};
// A list (or subclass), borrowed.
struct List {
  using type = PyObject*;
  static std::optional<type> convert(PyObject* object);
};
// A sequence other than str, borrowed.
struct Sequence {
  using type = PyObject*;
  static std::optional<type> convert(PyObject* object);
};
// None selects the default.
template <class Kind>
struct Optional {
  using type = std::optional<typename Kind::type>;
  static std::optional<type> convert(PyObject* object) {
    if (object == Py_None) return type{};
    auto value = Kind::convert(object);
    if (!value) return std::nullopt;
    return type{std::move(*value)};
  }
};
// A sequence other than str whose items are ints 0..255, copied.
struct ByteSequence {
  using type = std::vector<std::uint8_t>;
  static std::optional<type> convert(PyObject* object);
};

}  // namespace arg

// Converts bound arguments in order; a failing conversion gets the note
// naming its parameter.
template <class... Kinds>
std::optional<std::tuple<typename Kinds::type...>> convert_all(
    const Signature& signature, const std::array<PyObject*, sizeof...(Kinds)>& slots) {
  std::tuple<std::optional<typename Kinds::type>...> converted;
  bool ok = true;
  auto convert_one = [&]<std::size_t I, class Kind>() {
    if (!ok) return;
    std::get<I>(converted) = Kind::convert(slots[I]);
    if (!std::get<I>(converted)) {
      add_argument_note(signature.parameters[I]);
      ok = false;
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (convert_one.template operator()<I, Kinds>(), ...);
  }(std::index_sequence_for<Kinds...>{});
  if (!ok) return std::nullopt;
  return std::apply([](auto&... value) { return std::tuple<typename Kinds::type...>(std::move(*value)...); },
                    converted);
}

template <class... Kinds>
std::optional<std::tuple<typename Kinds::type...>> parse_fastcall(const Signature& signature,
                                                                  PyObject* const* args,
                                                                  Py_ssize_t nargs,
                                                                  PyObject* kwnames) {
  std::array<PyObject*, sizeof...(Kinds)> slots{};
  if (!bind_fastcall(signature, args, nargs, kwnames, slots)) return std::nullopt;
  return convert_all<Kinds...>(signature, slots);
}

template <class... Kinds>
std::optional<std::tuple<typename Kinds::type...>> parse_tuple(const Signature& signature,
                                                               PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, sizeof...(Kinds)> slots{};
  if (!bind_tuple(signature, args, kwargs, slots)) return std::nullopt;
  return convert_all<Kinds...>(signature, slots);
}

}  // namespace quillon::py
