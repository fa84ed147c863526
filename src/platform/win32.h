// The Windows headers as the Windows side of this layer includes them:
// lean, without the min/max macros, and Winsock 2 before <windows.h> (which
// would otherwise pull in Winsock 1).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
