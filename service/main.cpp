// TavrelService: the program's entry.
#include "Rivlet/RVLog.h"

int main(int, char**) {
    rivlet::init_log("Tavrel Service");
    RV_LOG(rivlet::log::info, "Tavrel Service starting");
    return 0;
}
