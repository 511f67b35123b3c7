// TavrelSettings: the settings window's program, which Tavrel becomes when it runs without arguments.
// It takes the same command line as Tavrel.
#include "app.h"
#include "ui/CTavrelApp.h"

int main(int argc, char** argv) {
    return tavrel::app::main(argc, argv, &tavrel::ui::create);
}
