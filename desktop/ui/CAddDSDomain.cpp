// The directory-domain dialog: its layout, the name rule checked on every keystroke without
// backtracking, and the check of the domain on a worker thread while the window stays live.
#include "ui/CAddDSDomain.h"

#include "ui/keyboard_focus.h"
#include "ui/ldap_check.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

struct placed {
    int x, y, width, height;
};

// Places in dialog units.
constexpr int width_du = 260;
constexpr int height_du = 100;
constexpr placed domain_label_place = {10, 12, 70, 8};
constexpr placed domain_place = {84, 10, 166, 14};
constexpr placed user_label_place = {10, 32, 70, 8};
constexpr placed user_place = {84, 30, 166, 14};
constexpr placed password_label_place = {10, 52, 70, 8};
constexpr placed password_place = {84, 50, 166, 14};
constexpr placed progress_place = {10, 80, 100, 10};
constexpr placed ok_place = {146, 78, 50, 14};
constexpr placed cancel_place = {200, 78, 50, 14};

constexpr std::size_t label_length_max = 63;

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_label_char(char c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '-';
}

} // namespace

// The names are those of the pattern
//   (?=^.{1,254}$)(^(?:(?!\d+\.)[a-zA-Z0-9_\-]{1,63}\.?)+(?:[a-zA-Z]{2,})$)
// whose nested repetition backtracks exponentially. Here the pattern's pieces ("chunks" of 1 to 63
// label characters with an optional dot, none starting with digits followed by a dot, then two or more
// letters to the end) are followed forwards over the positions at which a chunk may end.
bool CAddDSDomain::IsValidDomainName(const std::string& name) {
    const std::size_t length = name.size();
    if (length < 1 || length > domain_name_max)
        return false;
    // start[p]: a chunk may begin at p; ended[p]: at least one chunk ends right before p.
    std::vector<bool> start(length + 2, false), ended(length + 2, false);
    start[0] = true;
    for (std::size_t p = 0; p < length; ++p) {
        if (!start[p])
            continue;
        std::size_t digits = p;
        while (digits < length && is_digit(name[digits]))
            ++digits;
        if (digits > p && digits < length && name[digits] == '.')
            continue;
        for (std::size_t end = p; end < length && end - p < label_length_max && is_label_char(name[end]);
             ++end) {
            start[end + 1] = ended[end + 1] = true;
            if (end + 1 < length && name[end + 1] == '.')
                start[end + 2] = ended[end + 2] = true;
        }
    }
    // The letters at the end: the longest run of letters before the end, and a chunk ending at least
    // two letters before the end but inside that run.
    std::size_t letters = length;
    while (letters > 0 && is_letter(name[letters - 1]))
        --letters;
    for (std::size_t q = letters; q + 2 <= length; ++q)
        if (q > 0 && ended[q])
            return true;
    return false;
}

CAddDSDomain::CAddDSDomain(wxWindow* parent)
    : wxDialog(parent, resource_id, "Add Directory Service Domain", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU) {
    SetClientSize(ConvertDialogToPixels(wxSize(width_du, height_du)));
    auto at = [this](const placed& place) { return ConvertDialogToPixels(wxPoint(place.x, place.y)); };
    auto size = [this](const placed& place) {
        return ConvertDialogToPixels(wxSize(place.width, place.height));
    };
    new wxStaticText(this, wxID_ANY, "Domain Name:", at(domain_label_place), size(domain_label_place));
    m_domain = new wxTextCtrl(this, domain_id, "", at(domain_place), size(domain_place));
    new wxStaticText(this, wxID_ANY, "Admin Username:", at(user_label_place), size(user_label_place));
    m_user = new wxTextCtrl(this, user_id, "", at(user_place), size(user_place));
    new wxStaticText(this, wxID_ANY, "Admin Password:", at(password_label_place), size(password_label_place));
    m_password =
        new wxTextCtrl(this, password_id, "", at(password_place), size(password_place), wxTE_PASSWORD);
    m_progress = new wxGauge(this, progress_id, 100, at(progress_place), size(progress_place));
    m_ok = new wxButton(this, wxID_OK, "OK", at(ok_place), size(ok_place));
    new wxButton(this, wxID_CANCEL, "Cancel", at(cancel_place), size(cancel_place));
    m_ok->SetDefault();
    m_ok->Disable();
    m_progress->Hide();
    for (wxTextCtrl* edit : {m_domain, m_user, m_password})
        edit->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { OnTextChanged(); });
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnOK(); }, wxID_OK);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnCancel(); }, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { OnCancel(); });
    m_marquee.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { m_progress->Pulse(); });
    SetEscapeId(wxID_CANCEL);
}

CAddDSDomain::~CAddDSDomain() {
    ++*m_generation;
    if (m_check)
        m_check->cancel();
    m_marquee.Stop();
}

std::string CAddDSDomain::GetDomainName() const {
    return m_domain->GetValue().utf8_string();
}
std::string CAddDSDomain::GetUserName() const {
    return m_user->GetValue().utf8_string();
}
std::string CAddDSDomain::GetPassword() const {
    return m_password->GetValue().utf8_string();
}

void CAddDSDomain::OnTextChanged() {
    // OK stays off while a check is under way: a second check would race the first.
    m_ok->Enable(!m_checking && IsValidDomainName(GetDomainName()) && !m_user->IsEmpty() &&
                 !m_password->IsEmpty());
}

void CAddDSDomain::OnOK() {
    if (m_checking || !m_ok->IsEnabled())
        return;
    m_checking = true;
    EnableHandingFocus(m_ok, false, FindWindow(wxID_CANCEL));
    m_progress->Show();
    m_progress->Pulse();
    m_marquee.Start(marquee_interval_ms);
    std::weak_ptr<int> generation = m_generation;
    const int asked = *m_generation;
    m_check = tavrel::ui::check_directory_domain(
        GetDomainName(), GetUserName(), GetPassword(),
        [this, generation, asked](tavrel::ui::directory_check_result result) {
            const std::shared_ptr<int> now = generation.lock();
            if (now && *now == asked)
                OnChecked(result);
        });
}

void CAddDSDomain::StopMarquee() {
    m_marquee.Stop();
    m_progress->SetValue(0);
    m_progress->Hide();
    m_checking = false;
}

void CAddDSDomain::OnChecked(tavrel::ui::directory_check_result result) {
    using tavrel::ui::directory_check_result;
    m_check.reset();
    StopMarquee();
    if (result == directory_check_result::accepted) {
        SetReturnCode(wxID_OK);
        EndDialog(wxID_OK);
        return;
    }
    // Each cause has its own advice: a wrong password is not what keeps an unreachable server away.
    wxString text(result == directory_check_result::unreachable                 ? unreachable_text
                  : result == directory_check_result::secure_connection_refused ? insecure_text
                                                                                : bind_failed_text);
    text.Replace("%1", m_domain->GetValue());
    ShowBindFailure(text);
    OnTextChanged();
    // OK lost the focus when it was turned off, and with no focus the dialog hears no key, not even
    // Escape: the field the refusal is about takes it, ready to be typed over.
    wxTextCtrl* field = result == directory_check_result::credentials_refused ? m_password : m_domain;
    field->SetFocus();
    field->SelectAll();
}

void CAddDSDomain::OnCancel() {
    // The check's wait on the server ends now; its result no longer reaches this dialog.
    ++*m_generation;
    if (m_check) {
        m_check->cancel();
        m_check.reset();
    }
    StopMarquee();
    SetReturnCode(wxID_CANCEL);
    EndDialog(wxID_CANCEL);
}

void CAddDSDomain::ShowBindFailure(const wxString& text) {
    wxMessageBox(text, "Add Directory Service Domain", wxOK | wxICON_ERROR, this);
}
