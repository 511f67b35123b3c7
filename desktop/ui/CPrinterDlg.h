// The printer properties dialog: a modeless, topmost window that edits a private copy of one printer
// (name, location, folder, action and program, papers, features, security) and sends it to the service
// when the user applies.
#pragma once

#include "TRDaemon.h"

#include <wx/dialog.h>

#include <functional>
#include <memory>

class CAttributeList;
class CMenuButton;
class wxCheckBox;
class wxMenu;
class wxStaticText;
class wxTextCtrl;

class CPrinterDlg : public wxDialog {
public:
    static constexpr int resource_id = 161;
    static constexpr int name_id = 1017;
    static constexpr int location_id = 1018;
    static constexpr int folder_id = 1019;
    static constexpr int action_label_id = 1015;
    static constexpr int action_id = 1020;
    static constexpr int program_id = 1021;
    static constexpr int default_paper_id = 1026;
    static constexpr int papers_id = 1022;
    static constexpr int landscape_id = 1072;
    static constexpr int duplex_id = 1071;
    static constexpr int colour_id = 1073;
    static constexpr int secure_id = 1096;
    static constexpr int ok_id = 1004;
    static constexpr int cancel_id = 1005;
    static constexpr int apply_id = 1003;
    // Menu commands.
    static constexpr int folder_default_command = 32809;
    static constexpr int folder_other_command = 32810;
    static constexpr int action_nothing_command = 32814;
    static constexpr int action_open_with_command = 32815;
    static constexpr int program_default_command = 32819;
    static constexpr int program_other_command = 32820;
    static constexpr int paper_command_first = 2000;
    // Texts of the string table.
    static constexpr const char* default_text = "Default";     // 121
    static constexpr const char* action_text = "Action:";      // 123
    static constexpr const char* print_text = "Print:";        // 124
    static constexpr const char* none_text = "None";           // 125
    static constexpr const char* open_with_text = "Open With"; // 133
    static constexpr const char* failed_text =                 // 136
        "The operation failed to complete due to an internal error.";
    static constexpr const char* save_question_text =
        "Do you want to save your changes to this printer?"; // 137
    static constexpr const char* choose_executable_title = "Choose Executable";

    // The service client of the moment; null while there is none.
    using client_provider = std::function<tavrel::daemon*()>;
    // Asks the user a question or tells a failure: wxYES or wxNO for questions, anything for notes.
    // Replaceable so that tests see what would be asked.
    using message_box = std::function<int(const wxString& text, long style, wxWindow* parent)>;
    // Chooses a folder or a program: the path, or empty when the chooser was dismissed.
    using path_chooser = std::function<wxString(wxWindow* parent)>;

    CPrinterDlg();
    ~CPrinterDlg() override;
    // Creates the hidden dialog owned by owner.
    bool Create(wxWindow* owner, client_provider client);

    // Starts editing a copy of shown (see the save question when the edited copy has changes).
    void SetPrinter(const rivlet::smart_ref<tavrel::printer>& shown);
    // The edited copy; null while the dialog is hidden.
    rivlet::smart_ref<tavrel::printer> GetPrinter() const { return m_printer; }
    bool IsLoading() const { return m_loading; }
    bool IsApplyPending() const { return m_apply_pending; }

    message_box ask = DefaultMessageBox;
    path_chooser choose_folder;
    path_chooser choose_program;

    // A chosen program is usable only when it is a regular file that may be executed.
    static bool IsExecutableChoice(const wxString& path);
    static int DefaultMessageBox(const wxString& text, long style, wxWindow* parent);

    // The buttons and keys, as the user gives them.
    void OnApply();
    void OnOK();
    void OnCancel();
    void OnCloseBox();

private:
    using after_save = std::function<void()>;

    void BuildControls();
    void FillControls();
    void EnableApply(bool enable);
    void Edited();
    // Sends the edited copy; then runs done after a success, or tells the failure and keeps the copy.
    void Save(after_save done);
    void Drop();
    // The save question for a copy with changes; done runs once the copy may go.
    void AskToSave(after_save done);
    void SetAttribute(const char* key, const std::string& text);
    void EraseAttribute(const char* key);

    void OnNameText(wxCommandEvent& event);
    void OnLocationText(wxCommandEvent& event);
    void OnFolder(wxCommandEvent& event);
    void OnAction(wxCommandEvent& event);
    void OnProgram(wxCommandEvent& event);
    void OnDefaultPaper(wxCommandEvent& event);
    void OnFeature(wxCommandEvent& event);
    void OnPapersClick(wxMouseEvent& event);
    void OnKey(wxKeyEvent& event);
    void OnClose(wxCloseEvent& event);

    client_provider m_client;
    rivlet::smart_ref<tavrel::printer> m_printer;
    bool m_loading = false;
    bool m_apply_pending = false;
    wxTextCtrl* m_name = nullptr;
    wxTextCtrl* m_location = nullptr;
    CMenuButton* m_folder = nullptr;
    wxStaticText* m_action_label = nullptr;
    CMenuButton* m_action = nullptr;
    CMenuButton* m_program = nullptr;
    CMenuButton* m_default_paper = nullptr;
    CAttributeList* m_papers = nullptr;
    wxCheckBox* m_landscape = nullptr;
    wxCheckBox* m_duplex = nullptr;
    wxCheckBox* m_colour = nullptr;
    wxCheckBox* m_secure = nullptr;
    std::unique_ptr<wxMenu> m_folder_menu;
    std::unique_ptr<wxMenu> m_action_menu;
    std::unique_ptr<wxMenu> m_program_menu;
    std::unique_ptr<wxMenu> m_paper_menu;
    // Completions of a dialog that has gone do nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
