#pragma once

#include <Python.h>

namespace quillon::py {

// Creates the DesktopFrameSource heap type.
PyObject* make_desktop_frame_source_type();

}  // namespace quillon::py
