// The printers page, the first tab: the list of shared printers with their sharing marks, the
// printer dialog for editing and adding virtual printers, and the in-memory service table that the
// service's notifications keep up to date.
#pragma once

#include "ui/CPrinterDlg.h"
#include "ui/CTabDlg.h"

#include <functional>
#include <memory>

class CPrinterList;

class CPrintersDlg : public CTabDlg {
public:
    // The main window's page buttons.
    static constexpr int add_button_id = 1003;
    static constexpr int remove_button_id = 1005;

    CPrintersDlg();
    ~CPrintersDlg() override;
    bool Create(wxWindow* parent, int resource_id) override;

    // The service client every page of the process uses; set by the application before the first
    // notification.
    static void SetClientProvider(CPrinterDlg::client_provider provider);

    void OnPageShown() override;
    void OnPageHidden() override;
    void OnAdd() override;
    void OnRemove() override;

    // The main window's handling of the service's services notifications.
    void OnServicesUpdated(const tavrel::daemon::service_list& services);
    void OnServicesDeleted(const tavrel::daemon::oid_list& oids);

    // The namespaces page hears of each service change the page has taken in.
    std::function<void(std::int64_t oid)> on_service_updated;
    std::function<void(std::int64_t oid)> on_service_deleted;

    CPrinterList* GetList() const { return m_list; }
    CPrinterDlg* GetPrinterDialog() const { return m_printer_dialog; }
    // True while Ctrl+Space acts: the page is current.
    bool IsAcceleratorActive() const { return m_accelerator_active; }

    // Publishes the printer in every namespace unless it already is in all of them, then withdraws it.
    void ToggleSharing(const tavrel::printer& shown);
    // Ctrl+Space: every printer in every namespace, or none when all are already everywhere.
    void SelectOrDeselectAll();

private:
    static tavrel::daemon* Client();
    wxWindow* PageButton(int id) const;
    void UpdateButtons();
    void OnListClick(const wxPoint& point);
    void OpenSelected();
    void OnCharHook(wxKeyEvent& event);

    CPrinterList* m_list = nullptr;
    CPrinterDlg* m_printer_dialog = nullptr;
    wxWindow* m_top_level = nullptr;
    bool m_accelerator_active = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
