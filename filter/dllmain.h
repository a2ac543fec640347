// dllmain.h - the module's load and unload notification. On Windows it is
// the loader's own callback, stdcall with the platform's types; elsewhere a
// plain C function of the same shape that hosts may call.
#pragma once

#include <cstdint>

#include "abi/qxpcx.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
#else
extern "C" QX_EXPORT int32_t QX_CALL DllMain(void* module, uint32_t reason, void* reserved);
#endif
