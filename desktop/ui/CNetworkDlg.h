// The network page, the third tab ("Advanced"). Until its lists and settings are built the page stands empty;
// it already takes part in the tab control's hooks.
#pragma once

#include "ui/CTabDlg.h"

class CNetworkDlg : public CTabDlg {
public:
    CNetworkDlg() = default;
};
