// The service login dialog: the proxy login's layout with its own title and explanation.
#include "ui/CServiceLogin.h"

CServiceLogin::CServiceLogin(wxWindow* parent)
    : CProxyLogin(parent, "Tavrel Login",
                  "Tavrel needs the user name and password of an administrator of this computer.") {}
