// system_error.cpp - the system's reason for the module's last failed file
// call, as the stand-in kernel records it, for hosts that explain a failure.
#include "embed/qxpcx_embed.h"
#include "platform/kernel/last_error.h"

extern "C" {

int qxpcx_system_error(void) {
    return int(krnLastError());
}

void qxpcx_clear_system_error(void) {
    krnClearLastError();
}

}  // extern "C"
