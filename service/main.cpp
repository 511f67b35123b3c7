// TavrelService: the program's entry. The command line chooses one action: a console run (no
// arguments), the service run, installation, removal, set-up, clean-up, backup, restore or the proxy.
#include "service_entry.h"

#include "Rivlet/RVLog.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    rivlet::init_log("Tavrel Service");
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    return tavrel::service_entry(arguments);
}
