#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "transport/crypto.h"

namespace quillon::py {

// Creates the TransportCrypto heap type.
PyObject* make_transport_crypto_type();

namespace arg {

// The shared state behind a TransportCrypto argument, for members (the
// video send path) that seal with it after releasing the interpreter lock;
// the reference keeps the state alive for the call. Anything else is refused
// with TypeError "'<type>' object is not an instance of 'TransportCrypto'".
// Only types built by this same binary are recognised (a second extension
// linking its own copy of the binding layer has its own TransportCrypto).
struct TransportCrypto {
  using type = std::shared_ptr<transport::TransportCryptoState>;
  static std::optional<type> convert(PyObject* object);
};

}  // namespace arg

}  // namespace quillon::py
