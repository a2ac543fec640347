// module_linked.cpp - the embedding library's module binding for a program
// that has the module linked in (the WebAssembly build, which has no run-time
// loader): the entry points are the linked functions themselves.
#include "embed/module.h"

namespace qxembed {

Module::Module() {
    info = &fltInfo;
    load = &fltLoad;
    save = &fltSave;
    deletePage = &fltDeletePage;
    (void)handle_;
}

Module::~Module() = default;

Module* sharedModule() noexcept {
    static Module module;
    return &module;
}

const char* moduleError() noexcept {
    return "";
}

}  // namespace qxembed
