#pragma once

#include <Python.h>

namespace quillon::py {

// Creates the VideoReceivePipeline heap type.
PyObject* make_video_receive_pipeline_type();

}  // namespace quillon::py
