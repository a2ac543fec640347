// source_table.h - how the stand-in kernels' file services hand a kernel
// file (sources.h) to its reader: each service first asks the table whether
// the name or handle is one of them.
#pragma once

#include <cstdint>

namespace qx {

// Whether `name` is a kernel file's name; if so `handle` is the result of
// its open (a handle, or -1 with the reason noted).
bool openKernelFile(const char* name, int32_t flags, int32_t& handle) noexcept;
// Whether `file` is a kernel file's handle; if so `result` is the service's.
bool closeKernelFile(int32_t file, int32_t& result) noexcept;
bool readKernelFile(int32_t file, void* buffer, uint32_t count, int32_t& result) noexcept;
bool writeKernelFile(int32_t file, int32_t& result) noexcept;
bool seekKernelFile(int32_t file, uint32_t offset, int32_t origin, int32_t& result) noexcept;

// A handle number the system will give no other file while it is held (a
// descriptor of the null device), or -1 with errno set; and its release.
// Each system's kernel file defines them.
int32_t reserveHandle() noexcept;
void releaseHandle(int32_t handle) noexcept;

}  // namespace qx
