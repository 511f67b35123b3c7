// The printer properties dialog against the service program under Xvfb: captions by kind, the action
// and program buttons, default and loaded papers, the feature boxes, the title while typing, OK,
// Escape and the close box, and saves that the service refuses or stores.
#include "desktop_ui/support/printers_fixture.h"

#include "ui/CAttributeList.h"
#include "ui/CMenuButton.h"
#include "ui/CPrinterDlg.h"

#include <wx/checkbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

using tavrel_test::pump_until;
using tavrel_test::settle;
using tavrel_test::ui_display;

// Fixture for the printer dialog. It reuses the printers page setup and puts a hook in place of
// the dialog's ask prompt, so each question is recorded in told and answered with answer instead
// of opening a modal box.
class PrinterDialog : public tavrel_test::PrintersPage {
protected:
    void SetUp() override {
        PrintersPage::SetUp();
        // If the base setup skipped or failed, dialog stays null and no hook is installed, so the
        // test body's own assertions report the problem.
        if (IsSkipped() || HasFatalFailure())
            return;
        dialog = page->GetPrinterDialog();
        // The hook keeps only the text and ignores the style and parent. It returns answer as it
        // stands at the moment of each call, so a test can switch answer between questions, as the
        // refused-save test does with wxYES.
        dialog->ask = [this](const wxString& text, long, wxWindow*) {
            told.push_back(text);
            return answer;
        };
    }

    // Opens the row of oid as a double click does.
    void open(std::int64_t oid) {
        page->GetList()->SelectItem(page->GetList()->FindOid(oid));
        page->GetList()->on_double_click();
        // The dialog is polled until it is shown rather than assumed open right after the double
        // click. settle then lets layout finish before labels are read.
        ASSERT_TRUE(pump_until([&] { return dialog->IsShown(); }));
        settle();
    }
    // A menu button's command with the item chosen (0: its body).
    void command(int id, int chosen) {
        // Builds the wxEVT_BUTTON event that a menu button sends. The Int field carries the chosen
        // menu command, so command(folder_id, 0) runs the browser hook through the button body.
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetInt(chosen);
        event.SetEventObject(dialog->FindWindow(id));
        dialog->FindWindow(id)->ProcessWindowEvent(event);
    }
    // In wxWidgets, SetValue does not raise wxEVT_CHECKBOX. The event is therefore built and
    // processed by hand so the dialog's handler sees the change, with Int set to 1 or 0 to match
    // the new state.
    void check(int id, bool value) {
        auto* box = static_cast<wxCheckBox*>(dialog->FindWindow(id));
        box->SetValue(value);
        wxCommandEvent event(wxEVT_CHECKBOX, id);
        event.SetInt(value ? 1 : 0);
        event.SetEventObject(box);
        box->ProcessWindowEvent(event);
    }
    wxString label(int id) const { return dialog->FindWindow(id)->GetLabel(); }
    bool enabled(int id) const { return dialog->FindWindow(id)->IsEnabled(); }
    bool shown(int id) const { return dialog->FindWindow(id)->IsShown(); }
    // The cast is unchecked, so id must name a wxCheckBox.
    bool checked(int id) const { return static_cast<wxCheckBox*>(dialog->FindWindow(id))->GetValue(); }
    CAttributeList* papers() const {
        return static_cast<CAttributeList*>(dialog->FindWindow(CPrinterDlg::papers_id));
    }

    // Taken from the page in SetUp. The fixture never deletes it.
    CPrinterDlg* dialog = nullptr;
    // Every text passed to ask, in call order. Tests check its size to prove that a question was
    // or was not asked.
    std::vector<wxString> told;
    // wxNO by default, so the close box's save question drops the edits unless a test sets wxYES.
    int answer = wxNO;
};

// Each table row makes a printer with one kind and open_with value, then checks the action
// caption, menu and program button. Row order matters. The last row, kind 1, expects "Print:" only
// because kind 1 keeps the label left by the kind 0 row before it. The kind 1 row after kind 2
// gets "Action:" in the same way.
TEST_F(PrinterDialog, KindsSetTheCaptionsMenuAndProgramButton) {
    struct row {
        int kind;
        const char* open_with;
        const char* label;
        const char* action;
        bool action_menu;
        bool program;
        const char* program_caption;
    };
    const row table[] = {
        {2, "", "Action:", "None", true, false, ""},
        {1, "/usr/bin/true", "Action:", "Open With", true, true, "/usr/bin/true"},
        {0, "", "Print:", "Default", false, false, ""},
        {1, "", "Print:", "Open With", true, true, "Default"},
    };
    int n = 0;
    for (const row& each : table) {
        // The trace gets n before make_printer increments it, so a failure names its row counting
        // from 0.
        SCOPED_TRACE(n);
        const std::int64_t oid =
            make_printer("Printer " + std::to_string(n++), "", false, each.kind, each.open_with);
        ASSERT_NE(oid, 0);
        open(oid);
        EXPECT_EQ(label(CPrinterDlg::action_label_id), each.label) << "kind 1 leaves the label as it was";
        EXPECT_EQ(label(CPrinterDlg::action_id), each.action);
        EXPECT_EQ(static_cast<CMenuButton*>(dialog->FindWindow(CPrinterDlg::action_id))->GetMenu() != nullptr,
                  each.action_menu);
        EXPECT_EQ(shown(CPrinterDlg::program_id), each.program);
        if (each.program) {
            EXPECT_EQ(label(CPrinterDlg::program_id), each.program_caption);
        }
        EXPECT_FALSE(enabled(CPrinterDlg::apply_id)) << "a printer from the list is unchanged";
        // Cancelling closes each printer before the next row opens it, so each row starts from a
        // closed dialog.
        dialog->OnCancel();
    }
}

TEST_F(PrinterDialog, ActionsProgramsPapersAndFeatures) {
    // A kind 1 printer with a program and 24 as its last argument, which the colour checks below
    // read as bpp.
    const std::int64_t oid = make_printer("Viewer", "Desk", false, 1, "/usr/bin/true", 0, 24);
    ASSERT_NE(oid, 0);
    open(oid);
    // "Open With" clears the program; "Nothing" hides its button; the program button acts on kind 1 only.
    command(CPrinterDlg::action_id, CPrinterDlg::action_open_with_command);
    EXPECT_EQ(dialog->GetPrinter()->open_with(), "");
    EXPECT_EQ(label(CPrinterDlg::program_id), "Default");
    EXPECT_TRUE(enabled(CPrinterDlg::apply_id));
    // Stands in for the file chooser. Command 0 on the program button then stores whatever path it
    // returns.
    dialog->choose_program = [](wxWindow*) { return wxString("/usr/bin/env"); };
    command(CPrinterDlg::program_id, 0);
    EXPECT_EQ(dialog->GetPrinter()->open_with(), "/usr/bin/env");
    command(CPrinterDlg::action_id, CPrinterDlg::action_nothing_command);
    EXPECT_EQ(dialog->GetPrinter()->virtual_kind(), 2);
    EXPECT_EQ(dialog->GetPrinter()->open_with(), "");
    EXPECT_FALSE(shown(CPrinterDlg::program_id));
    EXPECT_EQ(label(CPrinterDlg::action_id), "None");
    // Once the kind is 2, the program button leaves open_with empty.
    command(CPrinterDlg::program_id, 0);
    EXPECT_EQ(dialog->GetPrinter()->open_with(), "") << "no program for kind 2";
    // The folder: a dismissed browser changes nothing; "Default" empties it.
    dialog->choose_folder = [](wxWindow*) { return wxString("/tmp"); };
    command(CPrinterDlg::folder_id, CPrinterDlg::folder_other_command);
    EXPECT_EQ(dialog->GetPrinter()->directory, "/tmp");
    EXPECT_EQ(label(CPrinterDlg::folder_id), "/tmp");
    // An empty result stands for a dismissed browser, so directory keeps "/tmp".
    dialog->choose_folder = [](wxWindow*) { return wxString(); };
    command(CPrinterDlg::folder_id, 0);
    EXPECT_EQ(dialog->GetPrinter()->directory, "/tmp");
    command(CPrinterDlg::folder_id, CPrinterDlg::folder_default_command);
    EXPECT_EQ(label(CPrinterDlg::folder_id), "Default");
    // Colour without bit 4: unchecked and disabled although bpp is 24.
    EXPECT_FALSE(checked(CPrinterDlg::colour_id));
    EXPECT_FALSE(enabled(CPrinterDlg::colour_id));
    EXPECT_FALSE(enabled(CPrinterDlg::duplex_id));
    EXPECT_FALSE(enabled(CPrinterDlg::landscape_id));
    dialog->OnCancel();

    // A new printer's papers: the fourth made default, then the default unchecked.
    page->OnAdd();
    ASSERT_TRUE(pump_until([&] { return dialog->IsShown(); }));
    EXPECT_TRUE(checked(CPrinterDlg::colour_id));
    EXPECT_TRUE(enabled(CPrinterDlg::colour_id));
    check(CPrinterDlg::colour_id, false);
    // Unchecking colour drops bpp from 24 to 8, so the box is kept as bits per pixel.
    EXPECT_EQ(dialog->GetPrinter()->bpp, 8);
    // The fourth paper command is chosen. The expected result is A4 first and ready, with Letter,
    // Legal and A3 shifted down behind it and Letter no longer ready.
    command(CPrinterDlg::default_paper_id, CPrinterDlg::paper_command_first + 3);
    const auto& media = dialog->GetPrinter()->media_sizes;
    ASSERT_EQ(media.size(), 11u);
    EXPECT_EQ(media[0]->display_name, "A4");
    EXPECT_EQ(media[1]->display_name, "Letter");
    EXPECT_EQ(media[2]->display_name, "Legal");
    EXPECT_EQ(media[3]->display_name, "A3");
    EXPECT_TRUE(media[0]->ready);
    EXPECT_FALSE(media[1]->ready);
    EXPECT_TRUE(papers()->GetCheck(0));
    EXPECT_FALSE(papers()->GetCheck(1));
    EXPECT_EQ(label(CPrinterDlg::default_paper_id), "A4");
    // The shared defaults() list is read again to show the command edited only this printer's
    // copy. The shared list still starts with Letter.
    EXPECT_TRUE(tavrel::printer::media::defaults()[0]->display_name == "Letter" &&
                !tavrel::printer::media::defaults()[0]->ready)
        << "the shared default media stay as they are";
    settle();
    // GetSubItemRect(0, 0) gives the first row's check cell. Its centre is clicked through the X
    // server, so the list's own hit test runs.
    const wxRect box = papers()->GetSubItemRect(0, 0);
    const wxPoint at = papers()->ClientToScreen(box.GetPosition() + wxPoint(box.width / 2, box.height / 2));
    ui_display()->click(at.x, at.y);
    // A real click arrives through the event loop, so the uncheck is polled for.
    ASSERT_TRUE(pump_until([&] { return !papers()->GetCheck(0); }));
    EXPECT_FALSE(dialog->GetPrinter()->media_sizes[0]->ready);
    // Unchecking clears the paper's ready flag but does not change the default paper.
    EXPECT_EQ(label(CPrinterDlg::default_paper_id), "A4") << "the default paper stays";
    dialog->OnCancel();
}

TEST_F(PrinterDialog, TitleFollowsTypingAndOkEscapeAndCloseBox) {
    const std::int64_t oid = make_printer("Office", "Room 1", false, 2);
    ASSERT_NE(oid, 0);
    open(oid);
    // Activation gives the dialog the X focus, so typed keys and Escape reach it. The capture must
    // produce a valid shot.
    ASSERT_TRUE(tavrel_test::activate(dialog));
    EXPECT_TRUE(tavrel_test::capture("printer_dialog", dialog).valid());
    // OK with Apply disabled only hides.
    dialog->OnOK();
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_FALSE(dialog->GetPrinter());
    EXPECT_EQ(client->count("update_services"), 0u);

    open(oid);
    ASSERT_TRUE(tavrel_test::activate(dialog));
    auto* name = static_cast<wxTextCtrl*>(dialog->FindWindow(CPrinterDlg::name_id));
    name->SetFocus();
    name->SetInsertionPointEnd();
    settle();
    // Real keystrokes 20 ms apart. The title is polled until it reads the name plus the typed
    // letters, "Office" + "XY".
    ui_display()->xdotool({"type", "--delay", "20", "XY"});
    ASSERT_TRUE(pump_until([&] { return dialog->GetTitle() == "OfficeXY"; })) << dialog->GetTitle();
    EXPECT_EQ(dialog->GetPrinter()->display_name, "OfficeXY");
    EXPECT_TRUE(enabled(CPrinterDlg::apply_id));
    // Escape drops the edits without asking.
    ui_display()->key("Escape");
    ASSERT_TRUE(pump_until([&] { return !dialog->IsShown(); }));
    EXPECT_TRUE(told.empty());
    EXPECT_FALSE(dialog->GetPrinter());

    // The close box asks; No drops the edits.
    open(oid);
    // On reopening the name is "Office" again, so the typed "XY" was never stored.
    EXPECT_EQ(dialog->GetPrinter()->display_name, "Office");
    check(CPrinterDlg::secure_id, true);
    // The secure box changed, so Close asks the save question. answer is wxNO, so the dialog hides
    // and nothing is sent.
    dialog->Close();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], CPrinterDlg::save_question_text);
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ(client->count("update_services"), 0u);
    // Unchanged, the close box does not ask.
    open(oid);
    dialog->Close();
    // told still holds only the earlier question.
    EXPECT_EQ(told.size(), 1u);
    EXPECT_FALSE(dialog->IsShown());
}

TEST_F(PrinterDialog, RefusedSavesKeepTheEditsAndAppliedOnesAreStored) {
    // Made with bpp 8, so checking colour below must store 24.
    const std::int64_t oid = make_printer("Office", "Room 1", false, 2, "", 7, 8);
    ASSERT_NE(oid, 0);
    open(oid);
    auto* location = static_cast<wxTextCtrl*>(dialog->FindWindow(CPrinterDlg::location_id));
    location->SetValue("Room 2");
    check(CPrinterDlg::secure_id, true);
    check(CPrinterDlg::duplex_id, true);
    check(CPrinterDlg::colour_id, true);
    check(CPrinterDlg::landscape_id, true);
    // The save runs asynchronously. IsApplyPending clears when the answer arrives, and an empty
    // told means no failure was reported.
    dialog->OnApply();
    ASSERT_TRUE(pump_until([&] { return !dialog->IsApplyPending(); }));
    ASSERT_TRUE(told.empty());
    // The stored record is polled through tavrel::printer::find until the new location shows up.
    ASSERT_TRUE(pump_until([&] {
        const auto stored = tavrel::printer::find(oid);
        return stored && stored->location == "Room 2";
    }));
    const auto stored = tavrel::printer::find(oid);
    EXPECT_TRUE(stored->secure);
    EXPECT_TRUE(stored->duplex);
    EXPECT_TRUE(stored->landscape);
    EXPECT_EQ(stored->bpp, 24);
    ASSERT_TRUE(dialog->GetPrinter());
    EXPECT_EQ(dialog->GetPrinter()->location, "Room 2");
    // After a successful save the dialog keeps the printer, and Apply turns off again.
    EXPECT_FALSE(enabled(CPrinterDlg::apply_id));
    // The observer heard the stored printer.
    bool heard = false;
    // heard becomes true if any recorded note for oid decodes to a printer whose location is "Room
    // 2".
    for (const auto& note : service_notes)
        heard = heard || (note->oid == oid && tavrel::printer::from_service(note)->location == "Room 2");
    EXPECT_TRUE(heard);

    // OK while the service has gone: string 136, and the dialog keeps its copy and edits.
    location->SetValue("Room 3");
    // With the service stopped, OK fails. The failure text comes through ask, and the dialog stays
    // open with "Room 3" and dirty set.
    service->stop();
    dialog->OnOK();
    ASSERT_TRUE(pump_until([&] { return !told.empty(); }));
    EXPECT_EQ(told[0], CPrinterDlg::failed_text);
    EXPECT_TRUE(dialog->IsShown());
    ASSERT_TRUE(dialog->GetPrinter());
    EXPECT_EQ(dialog->GetPrinter()->location, "Room 3");
    EXPECT_TRUE(dialog->GetPrinter()->dirty);
    // The save question's Yes fails the same way and keeps the dialog.
    answer = wxYES;
    // With wxYES, Close asks the question and then tries the save, so told grows from 1 to 3:
    // question, then failure.
    dialog->Close();
    ASSERT_TRUE(pump_until([&] { return told.size() == 3; }));
    EXPECT_EQ(told[1], CPrinterDlg::save_question_text);
    EXPECT_EQ(told[2], CPrinterDlg::failed_text);
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(dialog->GetPrinter()->location, "Room 3");
    dialog->OnCancel();
}

// Only /usr/bin/env is accepted. A plain file written by ofstream, a directory, a missing path and
// the empty string are all refused.
TEST(ChooseExecutable, OnlyARegularFileThatMayRunIsTaken) {
    tavrel_test::temp_folder folder;
    const std::string plain = folder.path() + "/notes";
    // The temporary stream closes at the end of the statement, so the file exists before the
    // checks run.
    std::ofstream(plain) << "text";
    const struct {
        std::string path;
        bool taken;
    } table[] = {{"/usr/bin/env", true},
                 {plain, false},
                 {folder.path(), false},
                 {folder.path() + "/missing", false},
                 {"", false}};
    for (const auto& each : table)
        EXPECT_EQ(CPrinterDlg::IsExecutableChoice(wxString::FromUTF8(each.path)), each.taken) << each.path;
}

} // namespace
