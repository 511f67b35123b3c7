// The printers page, the first tab. Until its lists and settings are built the page stands empty;
// it already takes part in the tab control's hooks.
#pragma once

#include "ui/CTabDlg.h"

class CPrintersDlg : public CTabDlg {
public:
    CPrintersDlg() = default;
};
