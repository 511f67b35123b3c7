// The about page, the fourth tab: the product picture centred on white and the "Updates..." button
// that checks the update feed and reports what it found.
#pragma once

#include "ui/CColorStatic.h"
#include "ui/CGdiPlusBitmap.h"
#include "ui/CTabDlg.h"
#include "ui/update_check.h"

#include <wx/button.h>

#include <memory>

class CAboutDlg : public CTabDlg {
public:
    static constexpr int picture_resource = 173;
    static constexpr int picture_id = 174;
    static constexpr int updates_id = 1062;

    CAboutDlg() = default;
    ~CAboutDlg() override;

    bool Create(wxWindow* parent, int resource_id) override;
    void OnPageShown() override;

    CColorStatic* GetPicture() const { return m_picture; }
    wxButton* GetUpdatesButton() const { return m_updates; }

    // Starts a check of the configured feed; the outcome is shown in a message box. One at a time.
    void OnUpdates();
    // Shows the outcome of a check; with a newer version, offers to open its page.
    virtual void ShowUpdateResult(const tavrel::ui::update_result& result);

private:
    void OnInitDialog();
    void OnEraseBackground(wxEraseEvent& event);

    CColorStatic* m_picture = nullptr;
    wxButton* m_updates = nullptr;
    CGdiPlusBitmapResource m_bitmap;
    // Outlives the page only as a weak mark: a check that ends after the page went reports nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_checking = false;
};
