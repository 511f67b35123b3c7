// The sign-in window: a WebKit view filling the dialog, cookies cleared through the view's native
// handle before the first page loads, the message that stands in for a page that failed, and the
// wiring of one sign-in to the window and its messages.
#include "ui/CGCPDlg.h"

#include "ui/keyboard_focus.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVURI.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/webview.h>

#include <webkit2/webkit2.h>

namespace {

struct pending_load {
    wxWeakRef<CGCPDlg> window;
    std::string url;
};

void cookies_cleared(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<pending_load> load(static_cast<pending_load*>(data));
    webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
    if (load->window && load->window->Browser())
        load->window->Browser()->LoadURL(wxString::FromUTF8(load->url));
}

} // namespace

CGCPDlg::CGCPDlg(wxWindow* parent)
    : wxDialog(parent, resource_id, "Add Google Cloud Print Account", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    // Over the modal main window, the window needs input of its own: its keys would reach the main
    // window instead, and Esc there ends the program.
    TakeOwnInput(this);
    const wxSize size = ConvertDialogToPixels(wxSize(width_du, height_du));
    SetClientSize(size);
    m_browser = wxWebView::New(this, browser_id, wxWebViewDefaultURLStr, wxPoint(0, 0), size);
    BuildFailure(size);
    Bind(wxEVT_CLOSE_WINDOW, &CGCPDlg::OnClose, this);
    // Esc leaves the sign-in as the close box does, from the provider's page too.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_ESCAPE && !event.HasAnyModifiers()) {
            Close();
            return;
        }
        event.Skip();
    });
    if (m_browser != nullptr) {
        m_browser->Bind(wxEVT_WEBVIEW_LOADED, [this](wxWebViewEvent& event) {
            event.Skip();
            OnLoaded(event.GetURL());
        });
        m_browser->Bind(wxEVT_WEBVIEW_ERROR, [this](wxWebViewEvent& event) {
            event.Skip();
            if (m_finishing)
                Destroy();
            else
                OnLoadFailed(event);
        });
    }
}

void CGCPDlg::BuildFailure(const wxSize& size) {
    m_failure = new wxPanel(this, wxID_ANY, wxPoint(0, 0), size);
    m_failure->SetBackgroundColour(*wxWHITE);
    const wxPoint margin = ConvertDialogToPixels(wxPoint(14, 14));
    const wxSize button = ConvertDialogToPixels(wxSize(50, 14));
    m_failure_text = new wxStaticText(m_failure, wxID_ANY, unreachable_text, margin,
                                      wxSize(size.x - 2 * margin.x, size.y / 2), wxST_NO_AUTORESIZE);
    auto* close = new wxButton(m_failure, wxID_CANCEL, "Close",
                               wxPoint(size.x - margin.x - button.x, size.y - margin.y - button.y), button);
    close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(); });
    m_failure->Hide();
}

bool CGCPDlg::IsShowingFailure() const {
    return m_failure != nullptr && m_failure->IsShown();
}

void CGCPDlg::OnLoadFailed(const wxWebViewEvent& event) {
    // A load that another one replaced is no failure.
    if (event.GetInt() == wxWEBVIEW_NAV_ERR_USER_CANCELLED || IsShowingFailure())
        return;
    rivlet::uri failed;
    std::string host = failed.parse(event.GetURL().utf8_string()) ? failed.host : std::string();
    // No DNS name is longer; anything else is no host to name.
    constexpr std::size_t host_max = 253;
    if (host.size() > host_max)
        host.clear();
    // The view's own text names the network's fault in its terms, for the log; the window says what
    // it means.
    RV_LOG(rivlet::log::warning, "Cloud Print sign-in: the page at '%s' could not be loaded (%d: %s)",
           host.c_str(), event.GetInt(), event.GetString().utf8_string().c_str());
    const wxString said = host.empty() ? wxString(unreachable_text)
                                       : wxString::Format(unreachable_host_text, wxString::FromUTF8(host));
    m_failure_text->SetLabel(said + "\n\n" + unreachable_advice);
    m_failure_text->Wrap(m_failure_text->GetSize().x);
    if (m_browser != nullptr)
        m_browser->Hide();
    m_failure->Show();
    if (wxWindow* close = m_failure->FindWindow(wxID_CANCEL))
        close->SetFocus();
}

CGCPDlg::~CGCPDlg() {
    if (m_sign_in)
        m_sign_in->end();
}

void CGCPDlg::Navigate(const std::string& url) {
    auto* view = m_browser != nullptr ? static_cast<WebKitWebView*>(m_browser->GetNativeBackend()) : nullptr;
    if (view == nullptr)
        return;
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view));
    auto* load = new pending_load{this, url};
    webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_COOKIES, 0, nullptr, &cookies_cleared, load);
}

void CGCPDlg::Finish() {
    if (m_finishing)
        return;
    m_finishing = true;
    if (m_browser == nullptr || !IsShown())
        Destroy();
}

void CGCPDlg::OnLoaded(const wxString& url) {
    // Only the page the redirect answered: a provider page that finishes late does not end it.
    if (m_finishing && m_sign_in && url.ToStdString(wxConvUTF8).rfind(m_sign_in->redirect_uri(), 0) == 0)
        Destroy();
}

void CGCPDlg::OnClose(wxCloseEvent& event) {
    if (event.CanVeto())
        event.Veto();
    if (m_finishing) {
        Destroy();
        return;
    }
    Hide();
    const auto listeners = m_close_listeners;
    for (const auto& listener : listeners)
        listener();
}

CGCPDlg* CGCPDlg::Start(wxWindow* parent, const tavrel::ui::gcp_sign_in_settings& configured,
                        tavrel::ui::gcp_sign_in::hooks calls) {
    auto* window = new CGCPDlg(parent);
    wxWeakRef<CGCPDlg> weak(window);
    calls.open = [weak](const std::string& url) {
        if (weak)
            weak->Navigate(url);
    };
    calls.close = [weak] {
        if (weak)
            weak->Finish();
    };
    window->m_sign_in = tavrel::ui::gcp_sign_in::start(configured, std::move(calls));
    if (!window->m_sign_in) {
        window->Destroy();
        return nullptr;
    }
    // Closing the window ends the sign-in: its port closes and its path answers 404.
    window->AddCloseListener([weak] {
        if (weak && weak->m_sign_in)
            weak->m_sign_in->end();
    });
    window->Show();
    return window;
}
