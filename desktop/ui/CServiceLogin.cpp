// The service login dialog: the proxy login's layout with its own title and explanation, and the
// refusal line between the fields and the buttons.
#include "ui/CServiceLogin.h"

#include <wx/stattext.h>

namespace {

// In dialog units: below the password field, above the buttons.
constexpr int refused_x = 36, refused_y = 70, refused_width = 202, refused_height = 10;
const wxColour refused_colour(176, 0, 32);

} // namespace

CServiceLogin::CServiceLogin(wxWindow* parent, bool refused)
    : CProxyLogin(parent, "Tavrel Login",
                  "Tavrel needs the user name and password of an administrator of this computer.") {
    m_refused =
        new wxStaticText(this, refused_id, refused_text, ConvertDialogToPixels(wxPoint(refused_x, refused_y)),
                         ConvertDialogToPixels(wxSize(refused_width, refused_height)),
                         wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
    m_refused->SetForegroundColour(refused_colour);
    m_refused->Show(refused);
}
