// Tavrel: the desktop application's entry.
#include "Rivlet/RVLog.h"

int main(int, char**) {
    rivlet::init_log("Tavrel");
    RV_LOG(rivlet::log::info, "Tavrel starting");
    return 0;
}
