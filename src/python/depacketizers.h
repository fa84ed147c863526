// The payload formats' Python side: the depacketizer classes and
// strip_h264_filler_nalus.
#pragma once

#include <Python.h>

#include <span>

namespace quillon::py {

struct DepacketizerClass {
  const char* name;
  PyObject* (*make_type)();
};

// The depacketizer classes, in registration order.
std::span<const DepacketizerClass> depacketizer_classes();

// strip_h264_filler_nalus(frame)
PyMethodDef* strip_h264_filler_function();

}  // namespace quillon::py
