// The "Add Google Cloud Print Account" window: the provider's pages in an embedded WebKit view that
// starts every sign-in without cookies; the close box and Esc only hide it and tell the close
// listeners. A provider's page that cannot be loaded gives way to the window's own message with a
// Close button. Once the redirect has come, the window goes when its view has the closing page.
#pragma once

#include "ui/gcp_sign_in.h"

#include <wx/dialog.h>
#include <wx/weakref.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class wxPanel;
class wxStaticText;
class wxWebView;
class wxWebViewEvent;

class CGCPDlg : public wxDialog {
public:
    static constexpr int resource_id = 155;
    static constexpr int browser_id = 1076;
    // Size in dialog units.
    static constexpr int width_du = 435;
    static constexpr int height_du = 320;
    static constexpr const char* unreachable_text = "The sign-in page could not be reached.";
    static constexpr const char* unreachable_host_text = "The sign-in page at %s could not be reached.";
    static constexpr const char* unreachable_advice =
        "Check this computer's connection to the Internet, then try again.";

    explicit CGCPDlg(wxWindow* parent);
    ~CGCPDlg() override;

    // Drops every cookie of the view, then loads url.
    void Navigate(const std::string& url);
    // The sign-in is over: the window goes once the view has loaded the answer to the redirect (or
    // failed to), at once when it is hidden.
    void Finish();
    void AddCloseListener(std::function<void()> listener) {
        m_close_listeners.push_back(std::move(listener));
    }
    wxWebView* Browser() const { return m_browser; }
    // True once a provider's page could not be loaded: the window shows why instead of the view.
    bool IsShowingFailure() const;
    const std::shared_ptr<tavrel::ui::gcp_sign_in>& SignIn() const { return m_sign_in; }

    // Starts a sign-in in a new window over parent; send hands the new namespace to the service and
    // fail shows a message. Null when it could not start (fail was told).
    static CGCPDlg* Start(wxWindow* parent, const tavrel::ui::gcp_sign_in_settings& configured,
                          tavrel::ui::gcp_sign_in::hooks calls);

private:
    void OnClose(wxCloseEvent& event);
    void OnLoaded(const wxString& url);
    void OnLoadFailed(const wxWebViewEvent& event);
    // The message and its Close button, hidden until a page fails.
    void BuildFailure(const wxSize& size);

    wxWebView* m_browser = nullptr;
    wxPanel* m_failure = nullptr;
    wxStaticText* m_failure_text = nullptr;
    std::vector<std::function<void()>> m_close_listeners;
    std::shared_ptr<tavrel::ui::gcp_sign_in> m_sign_in;
    bool m_finishing = false;
};
