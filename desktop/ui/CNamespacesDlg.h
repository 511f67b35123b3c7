// The namespaces page, the second tab. Until its lists and settings are built the page stands empty;
// it already takes part in the tab control's hooks.
#pragma once

#include "ui/CTabDlg.h"

class CNamespacesDlg : public CTabDlg {
public:
    CNamespacesDlg() = default;
};
