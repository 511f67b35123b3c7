// The printer properties dialog: its controls, filling them from the edited copy, each edit, and the
// saves of Apply, OK and the save question, which keep the copy and its edits when the service refuses.
#include "ui/CPrinterDlg.h"

#include "ui/CAttributeList.h"
#include "ui/CFolderDialog.h"
#include "ui/CMenuButton.h"
#include "ui/keyboard_focus.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <sys/stat.h>
#include <unistd.h>

using rivlet::smart_ref;
using tavrel::printer;

namespace {

// Assigns the field and marks the printer dirty only when the value differs, so re-entering the
// current value never makes a clean copy dirty or triggers the save question.
template <class T>
void change(printer& target, T& field, const T& value) {
    if (field == value)
        return;
    field = value;
    target.dirty = true;
}

// A medium is shared between printers and never changed: a different loaded mark needs a copy.
smart_ref<printer::media> with_ready(const smart_ref<printer::media>& medium, bool ready) {
    // Returns the same reference when it is null or already has the wanted mark; otherwise it
    // makes a copy with the new mark. For example, a medium with ready false asked for true yields
    // a new medium with ready true, and every other holder of the old one still sees false.
    if (!medium || medium->ready == ready)
        return medium;
    smart_ref<printer::media> copy = rivlet::make_ref<printer::media>(*medium);
    copy->ready = ready;
    return copy;
}

} // namespace

CPrinterDlg::CPrinterDlg() = default;

// Replies to Save capture this shared flag, so a reply arriving after the dialog is gone finds
// false and returns without touching it.
CPrinterDlg::~CPrinterDlg() {
    *m_alive = false;
}

// Maps the box's result onto the wxYES/wxNO/wxOK answer style: wxID_YES gives wxYES, wxID_NO gives
// wxNO, and any other result gives wxOK. AskToSave treats every answer but wxYES as a refusal.
int CPrinterDlg::DefaultMessageBox(const wxString& text, long style, wxWindow* parent) {
    wxMessageDialog box(parent, text, "Tavrel", style | wxSTAY_ON_TOP);
    const int answer = box.ShowModal();
    return answer == wxID_YES ? wxYES : answer == wxID_NO ? wxNO : wxOK;
}

// An empty path fails at once. Otherwise stat must succeed on the UTF-8 path and report a regular
// file, which rules out directories even when they carry an execute bit. access with X_OK must
// then allow running it.
bool CPrinterDlg::IsExecutableChoice(const wxString& path) {
    struct stat status {};
    const wxScopedCharBuffer name = path.utf8_str();
    return !path.empty() && ::stat(name.data(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(name.data(), X_OK) == 0;
}

// The client provider is stored before the window is created. The chooser hooks are set only once
// wxDialog::Create has succeeded, so a false return leaves them unset. The dialog ends hidden
// until something shows it.
bool CPrinterDlg::Create(wxWindow* owner, client_provider client) {
    m_client = std::move(client);
    if (!wxDialog::Create(owner, resource_id, "Printer", wxDefaultPosition, wxDefaultSize,
                          wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxSTAY_ON_TOP))
        return false;
    // A cancelled browse yields an empty string, which OnFolder takes as no change.
    choose_folder = [](wxWindow* parent) {
        CFolderDialog browser(parent);
        return browser.DoModal() == wxID_OK ? browser.GetFolderPath() : wxString();
    };
    // Programs here carry no extension: every file is listed and the choice must be executable.
    choose_program = [this](wxWindow* parent) {
        wxFileDialog chooser(parent, choose_executable_title, wxString(), wxString(), "All files (*)|*",
                             wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (chooser.ShowModal() != wxID_OK)
            return wxString();
        // A file that exists but cannot be run gets a message and yields empty, so OnProgram keeps
        // the previous program.
        if (!IsExecutableChoice(chooser.GetPath())) {
            ask("The chosen file is not a program that can be run.", wxOK | wxICON_EXCLAMATION, this);
            return wxString();
        }
        return chooser.GetPath();
    };
    TakeOwnInput(this);
    BuildControls();
    // The char hook reaches the top-level window before the focused control, so Escape and Enter
    // act on the dialog even from inside a text field.
    Bind(wxEVT_CHAR_HOOK, &CPrinterDlg::OnKey, this);
    Bind(wxEVT_CLOSE_WINDOW, &CPrinterDlg::OnClose, this);
    Hide();
    return true;
}

void CPrinterDlg::BuildControls() {
    // Positions and sizes are given in dialog units and converted to pixels, so the layout scales
    // with the dialog's font.
    const auto du = [this](int x, int y) { return ConvertDialogToPixels(wxPoint(x, y)); };
    const auto size = [this](int width, int height) { return ConvertDialogToPixels(wxSize(width, height)); };
    SetClientSize(size(262, 266));
    new wxStaticBox(this, wxID_ANY, "General", du(7, 4), size(248, 82));
    new wxStaticText(this, 1023, "Name:", du(14, 19));
    m_name = new wxTextCtrl(this, name_id, wxString(), du(70, 17), size(178, 13));
    new wxStaticText(this, 1024, "Location:", du(14, 35));
    m_location = new wxTextCtrl(this, location_id, wxString(), du(70, 33), size(178, 13));
    new wxStaticText(this, 1025, "Folder:", du(14, 51));
    // These placeholder labels are replaced by FillControls once a printer is set.
    m_folder = new CMenuButton(this, folder_id, default_text, du(70, 49), size(178, 14));
    m_action_label = new wxStaticText(this, action_label_id, action_text, du(14, 68));
    m_action = new CMenuButton(this, action_id, none_text, du(70, 66), size(86, 14));
    m_program = new CMenuButton(this, program_id, default_text, du(160, 66), size(88, 14));

    new wxStaticBox(this, wxID_ANY, "Features", du(7, 90), size(248, 128));
    new wxStaticText(this, wxID_ANY, "Default Paper:", du(14, 105));
    m_default_paper = new CMenuButton(this, default_paper_id, wxString(), du(70, 103), size(178, 14));
    new wxStaticText(this, wxID_ANY, "Paper Loaded:", du(14, 122));
    // Check mode lets each row's check mirror the ready mark of the medium at the same index.
    m_papers = new CAttributeList(this, papers_id, du(70, 121), size(114, 92));
    m_papers->SetCheckMode();
    m_landscape = new wxCheckBox(this, landscape_id, "Landscape", du(190, 122));
    m_duplex = new wxCheckBox(this, duplex_id, "Duplex", du(190, 136));
    m_colour = new wxCheckBox(this, colour_id, "Color", du(190, 150));

    new wxStaticBox(this, wxID_ANY, "Security (iOS)", du(7, 222), size(248, 24));
    m_secure = new wxCheckBox(this, secure_id, "Enabled", du(14, 232));

    new wxButton(this, ok_id, "OK", du(97, 249), size(50, 14));
    new wxButton(this, cancel_id, "Cancel", du(151, 249), size(50, 14));
    new wxButton(this, apply_id, "Apply", du(205, 249), size(50, 14));

    m_folder_menu = std::make_unique<wxMenu>();
    m_folder_menu->Append(CMenuButton::ToolkitId(folder_default_command), default_text);
    m_folder_menu->AppendSeparator();
    m_folder_menu->Append(CMenuButton::ToolkitId(folder_other_command), "Other...");
    m_folder->SetMenu(m_folder_menu.get());
    // The action menu is not attached here. FillControls attaches it or removes it according to
    // the printer's virtual kind. All the menus stay owned by these unique_ptrs and are only lent
    // to the buttons.
    m_action_menu = std::make_unique<wxMenu>();
    m_action_menu->Append(CMenuButton::ToolkitId(action_nothing_command), "Nothing");
    m_action_menu->Append(CMenuButton::ToolkitId(action_open_with_command), open_with_text);
    m_program_menu = std::make_unique<wxMenu>();
    m_program_menu->Append(CMenuButton::ToolkitId(program_default_command), default_text);
    m_program_menu->AppendSeparator();
    m_program_menu->Append(CMenuButton::ToolkitId(program_other_command), "Other...");
    m_program->SetMenu(m_program_menu.get());
    // A press on the body of these is a choice of its own (browse, the paper shown).
    for (CMenuButton* button : {m_folder, m_action, m_program, m_default_paper})
        button->SetDefaultClick(true);

    m_name->Bind(wxEVT_TEXT, &CPrinterDlg::OnNameText, this);
    m_location->Bind(wxEVT_TEXT, &CPrinterDlg::OnLocationText, this);
    Bind(wxEVT_BUTTON, &CPrinterDlg::OnFolder, this, folder_id);
    Bind(wxEVT_BUTTON, &CPrinterDlg::OnAction, this, action_id);
    Bind(wxEVT_BUTTON, &CPrinterDlg::OnProgram, this, program_id);
    Bind(wxEVT_BUTTON, &CPrinterDlg::OnDefaultPaper, this, default_paper_id);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnOK(); }, ok_id);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnCancel(); }, cancel_id);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnApply(); }, apply_id);
    // The range form binds every id from duplex_id through landscape_id. OnFeature's default case
    // returns for any id it does not handle.
    Bind(wxEVT_CHECKBOX, &CPrinterDlg::OnFeature, this, duplex_id, landscape_id);
    Bind(wxEVT_CHECKBOX, &CPrinterDlg::OnFeature, this, colour_id);
    Bind(wxEVT_CHECKBOX, &CPrinterDlg::OnFeature, this, secure_id);
    // OnPapersClick skips the event, so the list still gets its own handling of the click.
    m_papers->Bind(wxEVT_LEFT_DOWN, &CPrinterDlg::OnPapersClick, this);
    // Apply and Cancel start disabled until an edit happens.
    EnableApply(false);
}

// A null printer, or the one already being edited, is ignored. Edits go to a copy, so the shown
// printer is untouched until a save succeeds. When the current copy is dirty and the user answers
// Yes, the new printer is taken only after the service accepts the save. If the save fails, the
// old copy stays. A copy that arrives already dirty opens with Apply enabled.
void CPrinterDlg::SetPrinter(const smart_ref<printer>& shown) {
    if (!shown || shown == m_printer)
        return;
    const auto take = [this, shown] {
        m_printer = rivlet::make_ref<printer>(*shown);
        EnableApply(m_printer->dirty);
        FillControls();
    };
    if (m_printer && m_printer->dirty)
        AskToSave(take);
    else
        take();
}

void CPrinterDlg::FillControls() {
    if (!m_printer)
        return;
    const printer& edited = *m_printer;
    // The edit handlers return while m_loading is set, so filling the controls never counts as a
    // user edit.
    m_loading = true;
    m_name->ChangeValue(wxString::FromUTF8(edited.display_name));
    m_location->ChangeValue(wxString::FromUTF8(edited.location));
    m_folder->SetLabel(edited.directory.empty() ? wxString(default_text)
                                                : wxString::FromUTF8(edited.directory));
    m_folder->Refresh();
    switch (edited.virtual_kind()) {
    // For a spooler the action has no menu and the program button is hidden. Open-with shows the
    // program path, or default_text when it is empty. Every other kind shows none_text with the
    // action menu.
    case printer::spooler:
        m_action_label->SetLabel(print_text);
        m_action->SetLabel(default_text);
        m_action->SetMenu(nullptr);
        m_program->Hide();
        break;
    case printer::open_with_program:
        m_action->SetLabel(open_with_text);
        m_action->SetMenu(m_action_menu.get());
        m_program->SetLabel(edited.open_with().empty() ? wxString(default_text)
                                                       : wxString::FromUTF8(edited.open_with()));
        m_program->Show();
        m_program->Refresh();
        break;
    default:
        m_action_label->SetLabel(action_text);
        m_action->SetLabel(none_text);
        m_action->SetMenu(m_action_menu.get());
        m_program->Hide();
        break;
    }
    m_action->Refresh();

    m_papers->Freeze();
    m_papers->DeleteAllItems();
    // Rows follow media_sizes order, so row i stands for media_sizes[i]. OnPapersClick relies on
    // this.
    for (const smart_ref<printer::media>& medium : edited.media_sizes)
        m_papers->InsertItem(-1, medium, medium->ready);
    m_papers->Thaw();

    // Each box is checked only when the hardware allows the feature, and disabled otherwise.
    // Colour counts as on only when bpp is exactly 24.
    const bool colour_capable = (edited.hardware_flags & printer::colour_capable) != 0;
    const bool duplex_capable = (edited.hardware_flags & printer::duplex_capable) != 0;
    const bool landscape_capable = (edited.hardware_flags & printer::landscape_capable) != 0;
    m_colour->SetValue(colour_capable && edited.bpp == 24);
    m_colour->Enable(colour_capable);
    m_duplex->SetValue(duplex_capable && edited.duplex);
    m_duplex->Enable(duplex_capable);
    m_landscape->SetValue(landscape_capable && edited.landscape);
    m_landscape->Enable(landscape_capable);

    const smart_ref<printer::media> first = edited.default_media();
    m_default_paper->SetLabel(first ? wxString::FromUTF8(first->display_name) : wxString());
    // The new menu is attached before the move frees the old one, so the button never holds a
    // freed menu.
    auto menu = std::make_unique<wxMenu>();
    for (std::size_t i = 0; i < edited.media_sizes.size(); ++i)
        menu->Append(paper_command_first + static_cast<int>(i),
                     wxString::FromUTF8(edited.media_sizes[i]->display_name));
    m_default_paper->SetMenu(menu.get());
    m_paper_menu = std::move(menu);
    m_default_paper->Refresh();

    m_secure->SetValue(edited.secure);
    m_loading = false;
}

// Cancel follows the request, but Apply also stays off while a save awaits its reply.
void CPrinterDlg::EnableApply(bool enable) {
    wxWindow* const ok = FindWindow(ok_id);
    // A second Apply while the first is unanswered would store a new printer twice.
    EnableHandingFocus(FindWindow(apply_id), enable && !m_apply_pending, ok);
    EnableHandingFocus(FindWindow(cancel_id), enable, ok);
}

void CPrinterDlg::Edited() {
    if (!m_loading)
        EnableApply(true);
}

// Returns when the key already holds the same text. A missing key is inserted even with empty text
// and marks the copy dirty. For this reason OnAction writes an empty "open-with" only when the key
// already exists.
void CPrinterDlg::SetAttribute(const char* key, const std::string& text) {
    const auto found = m_printer->attributes.find(key);
    if (found != m_printer->attributes.end() && found->second == text)
        return;
    m_printer->attributes[key] = text;
    m_printer->dirty = true;
}

// erase returns how many entries it removed, so removing an absent key leaves dirty alone.
void CPrinterDlg::EraseAttribute(const char* key) {
    if (m_printer->attributes.erase(key) > 0)
        m_printer->dirty = true;
}

// With no client, the error box shows and done never runs. Otherwise Apply and Cancel are disabled
// while the update is pending. On failure the reply clears the pending mark and keeps the copy as
// it was. On success, done runs only if the dialog still edits the very copy it sent, not a later
// one.
void CPrinterDlg::Save(after_save done) {
    tavrel::daemon* client = m_client ? m_client() : nullptr;
    if (client == nullptr) {
        ask(failed_text, wxOK | wxICON_EXCLAMATION, this);
        return;
    }
    m_apply_pending = true;
    EnableApply(false);
    const smart_ref<printer> sent = m_printer;
    const std::shared_ptr<bool> alive = m_alive;
    client->update_services({sent}, [this, alive, sent, done](int status) {
        if (!*alive)
            return;
        m_apply_pending = false;
        if (status != 0) {
            // The copy and its edits stay for another try.
            ask(failed_text, wxOK | wxICON_EXCLAMATION, this);
            return;
        }
        if (m_printer == sent)
            done();
    });
}

// With no copy held, a following SetPrinter neither asks to save nor compares against the old
// copy.
void CPrinterDlg::Drop() {
    m_printer = nullptr;
}

// Yes runs done only after a successful save. Any other answer runs done at once, and the edits
// are lost when done drops or replaces the copy.
void CPrinterDlg::AskToSave(after_save done) {
    if (ask(save_question_text, wxYES_NO | wxICON_EXCLAMATION, this) == wxYES)
        Save(std::move(done));
    else
        done();
}

void CPrinterDlg::OnApply() {
    if (!m_printer || m_apply_pending)
        return;
    // Drop comes before SetPrinter so the stored row is taken without a save question and without
    // the equality early return.
    Save([this] {
        const smart_ref<printer> sent = m_printer;
        // The stored row, by a bound lookup; a new printer is known only by its uuid.
        const smart_ref<printer> stored = printer::from_service(
            sent->oid != 0 ? tavrel::service::find(sent->oid) : tavrel::service::find_by_uuid(sent->uuid));
        Drop();
        if (stored) {
            SetPrinter(stored);
            return;
        }
        // Not in the table yet: a kept copy without an oid would store a second printer.
        Hide();
    });
}

// OK saves only when Apply is enabled. While a save is pending Apply is disabled, so OK then just
// closes. When that pending reply arrives, m_printer no longer matches what was sent, so its done
// is skipped.
void CPrinterDlg::OnOK() {
    if (m_printer && FindWindow(apply_id)->IsEnabled()) {
        Save([this] {
            Drop();
            Hide();
        });
        return;
    }
    Drop();
    Hide();
}

// Drops the copy and its edits without asking.
void CPrinterDlg::OnCancel() {
    Drop();
    Hide();
}

void CPrinterDlg::OnCloseBox() {
    const auto close = [this] {
        Drop();
        Hide();
    };
    // Only a dirty copy raises the save question. A clean one closes at once.
    if (m_printer && m_printer->dirty)
        AskToSave(close);
    else
        close();
}

// A close that cannot be vetoed goes ahead normally. Any other close is vetoed, so the dialog
// hides and survives for reuse.
void CPrinterDlg::OnClose(wxCloseEvent& event) {
    if (!event.CanVeto()) {
        event.Skip();
        return;
    }
    event.Veto();
    OnCloseBox();
}

void CPrinterDlg::OnKey(wxKeyEvent& event) {
    switch (event.GetKeyCode()) {
    case WXK_ESCAPE:
        OnCancel();
        return;
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER:
        OnOK();
        return;
    // Other keys are skipped so the focused control still receives them.
    default:
        event.Skip();
    }
}

void CPrinterDlg::OnNameText(wxCommandEvent&) {
    if (m_loading || !m_printer)
        return;
    const wxString text = m_name->GetValue();
    change(*m_printer, m_printer->display_name, std::string(text.utf8_str()));
    // The title follows the typed name as it changes.
    SetTitle(text);
    Edited();
}

void CPrinterDlg::OnLocationText(wxCommandEvent&) {
    if (m_loading || !m_printer)
        return;
    change(*m_printer, m_printer->location, std::string(m_location->GetValue().utf8_str()));
    Edited();
}

void CPrinterDlg::OnFolder(wxCommandEvent& event) {
    if (!m_printer)
        return;
    // The default command clears the directory, which FillControls shows as default_text. Any
    // other command browses, and a cancelled browse leaves the directory unchanged.
    if (event.GetInt() == folder_default_command) {
        change(*m_printer, m_printer->directory, std::string());
    } else {
        const wxString chosen = choose_folder ? choose_folder(this) : wxString();
        if (!chosen.empty())
            change(*m_printer, m_printer->directory, std::string(chosen.utf8_str()));
    }
    FillControls();
    Edited();
}

void CPrinterDlg::OnAction(wxCommandEvent& event) {
    if (!m_printer)
        return;
    const int chosen = event.GetInt();
    // Nothing maps to keep_in_folder and Open With maps to open_with_program. Any other command
    // number falls through to spooler. The kind is stored as its number in the "virtual"
    // attribute, and any existing "open-with" is reset to empty.
    const int kind = chosen == action_nothing_command     ? printer::keep_in_folder
                     : chosen == action_open_with_command ? printer::open_with_program
                                                          : printer::spooler;
    if (kind != m_printer->virtual_kind())
        SetAttribute("virtual", std::to_string(kind));
    if (m_printer->attributes.count("open-with") > 0)
        SetAttribute("open-with", std::string());
    FillControls();
    Edited();
}

void CPrinterDlg::OnProgram(wxCommandEvent& event) {
    // A program choice means something only for open-with printers. Any other kind ignores it.
    if (!m_printer || m_printer->virtual_kind() != printer::open_with_program)
        return;
    if (event.GetInt() == program_default_command) {
        SetAttribute("open-with", std::string());
    } else {
        const wxString chosen = choose_program ? choose_program(this) : wxString();
        if (!chosen.empty())
            SetAttribute("open-with", std::string(chosen.utf8_str()));
    }
    FillControls();
    Edited();
}

void CPrinterDlg::OnDefaultPaper(wxCommandEvent& event) {
    if (!m_printer)
        return;
    // The menu command minus paper_command_first gives the list index. Indexes outside the list
    // are ignored.
    const int index = event.GetInt() - paper_command_first;
    printer::media_list& papers = m_printer->media_sizes;
    if (index < 0 || index >= static_cast<int>(papers.size()))
        return;
    // The entry by its name: the list may hold equal sizes under other names.
    const std::string name = papers[index]->name;
    // The old front medium loses its loaded mark, the chosen medium is rotated to the front, and
    // the new front gains the mark. For example, with [A,B,C] and C chosen, the result is [C,A,B]
    // with C marked loaded and A unmarked; A and B keep their relative order.
    papers.front() = with_ready(papers.front(), false);
    const auto found =
        std::find_if(papers.begin(), papers.end(),
                     [&name](const smart_ref<printer::media>& medium) { return medium->name == name; });
    if (found != papers.end())
        std::rotate(papers.begin(), found, found + 1);
    papers.front() = with_ready(papers.front(), true);
    m_printer->dirty = true;
    FillControls();
    Edited();
}

void CPrinterDlg::OnFeature(wxCommandEvent& event) {
    if (m_loading || !m_printer)
        return;
    printer& edited = *m_printer;
    const bool checked = event.IsChecked();
    switch (event.GetId()) {
    case landscape_id:
        edited.set_landscape(checked);
        break;
    case duplex_id:
        // Duplex can always be turned on here. Once it is on, it changes only when the hardware
        // reports duplex support.
        if (!edited.duplex || (edited.hardware_flags & printer::duplex_capable) != 0)
            change(edited, edited.duplex, checked);
        break;
    case colour_id:
        // Checked sets bpp to 24 and unchecked sets it to 8. A printer whose bpp is already at
        // least 24 without colour support keeps its bpp. The refill then shows the box from the
        // resulting bpp.
        if (edited.bpp < 24 || (edited.hardware_flags & printer::colour_capable) != 0)
            change(edited, edited.bpp, checked ? 24 : 8);
        FillControls();
        break;
    case secure_id:
        change(edited, edited.secure, checked);
        break;
    default:
        return;
    }
    Edited();
}

void CPrinterDlg::OnPapersClick(wxMouseEvent& event) {
    // Skipping first lets the list handle the click as well.
    event.Skip();
    if (m_loading || !m_printer)
        return;
    for (int i = 0; i < m_papers->GetItemCount(); ++i) {
        // Only a hit on a row's first cell toggles it.
        if (!m_papers->GetSubItemRect(i, 0).Contains(event.GetPosition()))
            continue;
        const bool loaded = !m_papers->GetCheck(i);
        m_papers->SetCheck(i, loaded);
        // A row past the end of media_sizes toggles only its displayed check. A row within range
        // replaces its medium with a copy carrying the new loaded mark.
        if (i < static_cast<int>(m_printer->media_sizes.size())) {
            m_printer->media_sizes[i] = with_ready(m_printer->media_sizes[i], loaded);
            m_printer->dirty = true;
        }
        Edited();
        return;
    }
}
