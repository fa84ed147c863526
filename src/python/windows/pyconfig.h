// CPython's build configuration as a 64-bit Windows CPython presents it to
// extension modules: only what the stable-ABI headers read. With it the
// binding cross-builds with mingw-w64 against any CPython 3.10+'s headers
// (used for their limited API only), its functions imported from
// python3.dll.
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD

// The interpreter lives in a DLL: declarations get __declspec(dllimport),
// the module's init function __declspec(dllexport).
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

#define HAVE_STDDEF_H 1
#define HAVE_WCHAR_H 1
#define HAVE_LONG_LONG 1

// LLP64: long stays 32 bits; Py_ssize_t follows the pointer.
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_FPOS_T 8
#define HAVE_USABLE_WCHAR_T

#endif  // Py_CONFIG_H
