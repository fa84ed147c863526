#pragma once

#include <Python.h>

namespace quillon::py {

// Creates the NativeUDPTransport heap type.
PyObject* make_udp_transport_type();

}  // namespace quillon::py
