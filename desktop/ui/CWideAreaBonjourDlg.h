// The "Add DNS Subdomain" dialog: the DNS subdomain of a wide-area Bonjour namespace, the host name
// the computer has in it, and which of the computer's addresses are advertised there.
#pragma once

#include "RUDaziziz.h"

#include "Rivlet/RVNetworkInterface.h"

#include <wx/dialog.h>

#include <string>
#include <vector>

class wxButton;
class wxListCtrl;
class wxListEvent;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;

class CWideAreaBonjourDlg : public wxDialog {
public:
    static constexpr int resource_id = 143;
    static constexpr int name_id = 1019;
    static constexpr int suffix_id = 1027;
    static constexpr int host_name_id = 1064;
    static constexpr int all_addresses_id = 1065;
    static constexpr int selected_addresses_id = 1066;
    static constexpr int address_list_id = 1063;
    static constexpr int progress_id = 1091;
    // The longest DNS name and label, in bytes, without the final dot.
    static constexpr std::size_t dns_name_max = 253;
    static constexpr std::size_t dns_label_max = 63;

    // The dialog edits namespace in place; the caller decides what to send.
    CWideAreaBonjourDlg(wxWindow* parent, const rivlet::smart_ref<tavrel::nomspace>& edited);

    const wxString& GetDomain() const { return m_domain; }
    const rivlet::smart_ref<tavrel::nomspace>& GetNamespace() const { return m_namespace; }

    wxTextCtrl* GetNameEdit() const { return m_name; }
    wxStaticText* GetSuffixLabel() const { return m_suffix; }
    wxTextCtrl* GetHostNameEdit() const { return m_host_name; }
    wxRadioButton* GetAllButton() const { return m_all; }
    wxRadioButton* GetSelectedButton() const { return m_selected; }
    wxListCtrl* GetAddressList() const { return m_list; }
    wxButton* GetOkButton() const { return m_ok; }

    // A domain that ends in "local" or "local." (no label boundary is looked for).
    static bool IsLocalDomain(const wxString& domain);
    // Labels of letters, digits, "-" and "_", each 1 to 63 bytes, at most 253 bytes in all; one final
    // dot allowed. Such a name is the whole host of "air://" + name.
    static bool IsDnsName(const std::string& name);
    // 169.254/16 and fe80::/10.
    static bool IsLinkLocal(const rivlet::ip::address& address);

private:
    void OnInitDialog();
    void OnNameChanged();
    void OnAllAddresses();
    void OnSelectedAddresses();
    void OnAddressChecked(wxListEvent& event);
    void FillAddressList();

    rivlet::smart_ref<tavrel::nomspace> m_namespace;
    std::vector<rivlet::smart_ref<rivlet::nic>> m_interfaces;
    std::vector<rivlet::smart_ref<rivlet::ip::address>> m_row_addresses;
    wxString m_domain;
    wxString m_suffix_text;
    bool m_filling = false;

    wxTextCtrl* m_name = nullptr;
    wxStaticText* m_suffix = nullptr;
    wxTextCtrl* m_host_name = nullptr;
    wxRadioButton* m_all = nullptr;
    wxRadioButton* m_selected = nullptr;
    wxListCtrl* m_list = nullptr;
    wxButton* m_ok = nullptr;
};
