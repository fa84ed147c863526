#pragma once

#include <Python.h>

#include <span>

namespace quillon::py {

// pcm16_add, pcm16_mul and pcm16_mix, in registration order.
std::span<PyMethodDef> pcm_functions();

}  // namespace quillon::py
