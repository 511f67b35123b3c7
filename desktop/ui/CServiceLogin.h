// The service login dialog: the user name and password of an administrator of this computer, which
// the settings window sends as the first request of every connection. Laid out like the proxy login,
// with a line that says why the service refused the last attempt.
#pragma once

#include "ui/CProxyLogin.h"

class wxStaticText;

class CServiceLogin : public CProxyLogin {
public:
    static constexpr int refused_id = 1080;
    static constexpr const char* refused_text = "Wrong user name or password, or not an administrator.";

    // refused: the service turned the last credentials down; the dialog says so.
    explicit CServiceLogin(wxWindow* parent, bool refused = false);

    wxStaticText* GetRefusedLine() const { return m_refused; }

private:
    wxStaticText* m_refused = nullptr;
};
