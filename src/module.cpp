// The _quillon module: one execution slot that creates every class and
// function and registers it, in a fixed order, in __all__ and on the module.
#include <Python.h>

#include "python/capture.h"
#include "python/depacketizers.h"
#include "python/net.h"
#include "python/pcm.h"
#include "python/receive.h"
#include "python/runtime.h"
#include "python/transport.h"
#include "python/video.h"

namespace quillon::py {

namespace {

// Appends `name` to __all__ (creating the list on first use), then sets the
// attribute. Steals `member`.
bool add_member(PyObject* module, const char* name, PyObject* member) {
  PyRef owned = PyRef::steal(member);
  if (!owned) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  if (!PyList_Check(all.get())) {
    raise_not_instance(all.get(), "list");
    return false;
  }
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) != 0) return false;
  return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

// A built-in function bound to the module, added like any other member.
bool add_function(PyObject* module, PyMethodDef* definition) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  return add_member(module, definition->ml_name, PyCFunction_NewEx(definition, module, name.get()));
}

// The order here is the order of __all__.
int exec_module(PyObject* module) {
  GilHeldMark held(true);
  // The transports' threads, their exit hook and the queued releases serve
  // one interpreter, the main one.
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
    PyErr_SetString(PyExc_ImportError, "_quillon cannot be imported in a subinterpreter");
    return -1;
  }
  if (!add_member(module, "TransportCrypto", make_transport_crypto_type())) return -1;
  if (!add_function(module, strip_h264_filler_function())) return -1;
  for (const DepacketizerClass& depacketizer : depacketizer_classes()) {
    if (!add_member(module, depacketizer.name, depacketizer.make_type())) return -1;
  }
  if (!add_member(module, "VideoSendPipeline", make_video_send_pipeline_type())) return -1;
  if (!add_member(module, "VideoReceivePipeline", make_video_receive_pipeline_type())) return -1;
  for (PyMethodDef& function : pcm_functions()) {
    if (!add_function(module, &function)) return -1;
  }
  if (!add_member(module, "DesktopFrameSource", make_desktop_frame_source_type())) return -1;
  const bool added = add_member(module, "NativeUDPTransport", make_udp_transport_type());
  return added ? 0 : -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_quillon",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace quillon::py

PyMODINIT_FUNC PyInit__quillon() { return PyModuleDef_Init(&quillon::py::kModule); }
