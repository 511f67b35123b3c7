// A program that links the spooler and drawing parts has every module's calls from its start.
#include "winapi/modules.h"

namespace winapi {

bool load_module(module, std::string&) {
    return true;
}

void preload_module(module) {}

} // namespace winapi
