// The service login dialog: the user name and password of an administrator of this computer, which
// the settings window sends as the first request of every connection. Laid out like the proxy login.
#pragma once

#include "ui/CProxyLogin.h"

class CServiceLogin : public CProxyLogin {
public:
    explicit CServiceLogin(wxWindow* parent);
};
