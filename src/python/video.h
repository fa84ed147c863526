#pragma once

#include <Python.h>

namespace quillon::py {

// Creates the VideoSendPipeline heap type.
PyObject* make_video_send_pipeline_type();

}  // namespace quillon::py
