// The sign-in window: a WebKit view filling the dialog, cookies cleared through the view's native
// handle before the first page loads, and the wiring of one sign-in to the window and its messages.
#include "ui/CGCPDlg.h"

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
    const wxSize size = ConvertDialogToPixels(wxSize(width_du, height_du));
    SetClientSize(size);
    m_browser = wxWebView::New(this, browser_id, wxWebViewDefaultURLStr, wxPoint(0, 0), size);
    Bind(wxEVT_CLOSE_WINDOW, &CGCPDlg::OnClose, this);
    if (m_browser != nullptr) {
        m_browser->Bind(wxEVT_WEBVIEW_LOADED, [this](wxWebViewEvent& event) {
            event.Skip();
            OnLoaded(event.GetURL());
        });
        m_browser->Bind(wxEVT_WEBVIEW_ERROR, [this](wxWebViewEvent& event) {
            event.Skip();
            if (m_finishing)
                Destroy();
        });
    }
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
