// The printers page against the service program under Xvfb: the painted rows (pixel samples), the
// sharing mark's clicks, Ctrl+Space only while the window has the focus, new and deleted virtual
// printers, and the selection after deleted rows.
#include "desktop_ui/support/printers_fixture.h"

#include "ui/CPrinterDlg.h"
#include "ui/resources.h"

#include <wx/image.h>
#include <wx/mstream.h>

#include <set>

namespace {

using tavrel_test::pump_until;
using tavrel_test::settle;
using tavrel_test::ui_display;

using colour = tavrel_test::screenshot::colour;

// The pixels of a compiled-in picture.
wxImage picture(int id) {
    // The PNG is decoded from compiled-in bytes. A failed decode gives an image that is not IsOk,
    // and picture_at treats that as no match.
    const tavrel::ui::resource_bytes bytes = tavrel::ui::find_resource(id, "PNG");
    wxMemoryInputStream in(bytes.data, bytes.size);
    return wxImage(in, wxBITMAP_TYPE_PNG);
}

// True when the 16 x 16 picture stands at x, y of the shot.
bool picture_at(const tavrel_test::screenshot& shot, int id, int x, int y) {
    // The size comes from the image itself. Every pixel's RGB must match exactly, and alpha is not
    // compared.
    const wxImage image = picture(id);
    if (!image.IsOk())
        return false;
    for (int row = 0; row < image.GetHeight(); ++row)
        for (int column = 0; column < image.GetWidth(); ++column)
            if (!(shot.at(x + column, y + row) ==
                  colour{image.GetRed(column, row), image.GetGreen(column, row), image.GetBlue(column, row)}))
                return false;
    return true;
}

// The first row (below top, within the column's span) holding a pixel that is not the fill.
int first_ink_row(const tavrel_test::screenshot& shot, int left, int right, int top, int bottom,
                  colour fill) {
    // Rows are scanned top to bottom, with bottom and right exclusive. The result is the first y
    // holding a pixel that is not near the fill within 40, or -1 if there is none.
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            if (!shot.at(x, y).near(fill, 40))
                return y;
    return -1;
}

bool has_colour(const tavrel_test::screenshot& shot, int left, int right, int top, int bottom,
                colour wanted) {
    // Exact colour match anywhere in the half-open box.
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            if (shot.at(x, y) == wanted)
                return true;
    return false;
}

// The update_namespaces params as the sets each namespace selects.
std::vector<std::set<std::int64_t>> selections(const std::string& params) {
    // Each element of the params array becomes the set of its "selected-services". Namespace order
    // is kept and order inside each list is lost. Params that fail to parse give an empty vector,
    // which fails any comparison against expected sets.
    std::vector<std::set<std::int64_t>> found;
    const auto parsed = rivlet::json::value::parse(params);
    if (!parsed)
        return found;
    rivlet::json::value& array = **parsed;
    for (std::size_t i = 0; i < array.size(); ++i) {
        std::set<std::int64_t> one;
        const auto list = (*array.element(i))["selected-services"];
        for (std::size_t j = 0; j < list->size(); ++j)
            one.insert(list->element(j)->as_integer());
        found.push_back(one);
    }
    return found;
}

using PrintersPage = tavrel_test::PrintersPage;

TEST_F(PrintersPage, RowsDrawTheirMarksNamesLocationsAndPadlock) {
    const std::int64_t alpha = make_printer("Alpha", "Room 1", true);
    const std::int64_t beta = make_printer("Beta", "", false);
    const std::int64_t gamma = make_printer("Gamma", "Hall", false);
    ASSERT_NE(alpha, 0);
    ASSERT_NE(beta, 0);
    ASSERT_NE(gamma, 0);
    const std::int64_t local = local_namespace();
    ASSERT_NE(local, 0);
    // The wide namespace holds alpha and beta while the local one holds only alpha. That gives
    // alpha 2 of 2, beta 1 of 2 and gamma none, checked against pictures 176, 208 and 177.
    const std::int64_t wide = make_namespace("air://one.test.", {alpha, beta});
    ASSERT_NE(wide, 0) << service_log();
    select_in(local, {alpha});

    CPrinterList* list = page->GetList();
    ASSERT_EQ(list->GetItemCount(), 3);
    EXPECT_EQ(list->GetItemData(0)->display_name, "Alpha");
    EXPECT_EQ(list->GetItemData(1)->display_name, "Beta");
    EXPECT_EQ(list->GetSelectedItem(), 0) << "the first row is selected when none is";
    // The two outer columns are 24 wide each, and the name column takes the client width minus 48.
    EXPECT_EQ(list->GetColumnWidth(0), 24);
    EXPECT_EQ(list->GetColumnWidth(1), list->GetClientSize().x - 48);
    EXPECT_EQ(list->GetColumnWidth(2), 24);
    EXPECT_TRUE(list->OnHeaderBeginTrack(1));

    list->Refresh();
    settle();
    // The list's client area alone: its pixels are the list's client coordinates.
    const wxPoint corner = list->ClientToScreen(wxPoint(0, 0));
    // Only the client area is captured, so with border 0 the shot's coordinates are the list's
    // client coordinates.
    const tavrel_test::screenshot shot = ui_display()->capture(
        "printers_rows", corner.x, corner.y, list->GetClientSize().x, list->GetClientSize().y);
    ASSERT_TRUE(shot.valid());
    const int border = 0;
    const auto top = [&](int row) { return list->GetItemRect(row).y; };
    const int name_left = border + 24;
    const int name_right = border + 24 + list->GetColumnWidth(1);
    const colour blue{54, 116, 223};
    const colour white{255, 255, 255};

    // The selected row's fill, left of nothing but the fill.
    EXPECT_EQ(shot.at(name_right - 3, top(0) + 2), blue);
    EXPECT_EQ(shot.at(name_right - 3, top(1) + 2), white);
    // Marks: everywhere (2 of 2), some (1 of 2), none; the padlock of the secure row only.
    EXPECT_TRUE(picture_at(shot, 176, border + 4, top(0) + 12));
    EXPECT_TRUE(picture_at(shot, 208, border + 4, top(1) + 12));
    EXPECT_TRUE(picture_at(shot, 177, border + 4, top(2) + 12));
    const int padlock_x = name_right + 4;
    EXPECT_TRUE(has_colour(shot, padlock_x, padlock_x + 16, top(0) + 11, top(0) + 27, colour{70, 70, 70}));
    EXPECT_FALSE(has_colour(shot, padlock_x, padlock_x + 16, top(1) + 11, top(1) + 27, colour{70, 70, 70}));
    // Names: 5 pixels below the row's top with a location, 12 without; nothing above that.
    const int alpha_ink = first_ink_row(shot, name_left + 4, name_right - 8, top(0), top(0) + 20, blue);
    const int beta_ink = first_ink_row(shot, name_left + 4, name_right - 8, top(1), top(1) + 30, white);
    const int gamma_ink = first_ink_row(shot, name_left + 4, name_right - 8, top(2), top(2) + 20, white);
    EXPECT_GE(alpha_ink, top(0) + 5);
    EXPECT_GE(gamma_ink, top(2) + 5);
    // For example, if gamma's ink starts at top+5, beta's must start at top+12.
    EXPECT_EQ(beta_ink - top(1), gamma_ink - top(2) + 7) << "the lone name stands 7 pixels lower";
    // The unselected location's grey and the selected one's white text.
    EXPECT_TRUE(has_colour(shot, name_left, name_right, top(2) + 23, top(2) + 40, colour{72, 72, 72}));
    EXPECT_FALSE(has_colour(shot, name_left, name_right, top(0), top(0) + 40, colour{72, 72, 72}));
}

TEST_F(PrintersPage, TheSharingMarkTogglesInsideItsAreaOnly) {
    const std::int64_t alpha = make_printer("Alpha", "Room 1", false);
    ASSERT_NE(alpha, 0);
    CPrinterList* list = page->GetList();
    const int top = list->GetItemRect(0).y;

    // No namespace at all: the mark is full and a click sends nothing.
    const std::int64_t local = local_namespace();
    // Deleting the local namespace leaves none. A click on the mark then has nothing to update.
    ASSERT_EQ(call([&](auto done) { observer->delete_namespace(tavrel::nomspace::find(local), done); }), 0);
    ASSERT_TRUE(pump_until([] { return tavrel::count<tavrel::nomspace>() == 0; }));
    click_list(10, top + 20);
    settle();
    EXPECT_EQ(client->count("update_namespaces"), 0u);

    // Two of three: the first click selects it everywhere, the next withdraws it everywhere.
    const std::int64_t one = make_namespace("air://one.test.", {alpha});
    const std::int64_t two = make_namespace("air://two.test.", {alpha});
    const std::int64_t three = make_namespace("air://three.test.", {});
    ASSERT_TRUE(one != 0 && two != 0 && three != 0) << service_log();
    // Alpha is in 2 of 3 namespaces, so one click selects it in all three and the next clears all
    // three. The clicks at (5, 12) and (18, 30) are the area's corners, relative to the row top.
    click_list(5, top + 12);
    ASSERT_TRUE(pump_until([&] { return client->count("update_namespaces") == 1; }));
    EXPECT_EQ(selections(client->requests.back().params),
              (std::vector<std::set<std::int64_t>>{{alpha}, {alpha}, {alpha}}));
    ASSERT_TRUE(
        pump_until([&] { return tavrel::nomspace::find(three)->is_selected(*list->GetItemData(0)); }));
    click_list(18, top + 30);
    ASSERT_TRUE(pump_until([&] { return client->count("update_namespaces") == 2; }));
    EXPECT_EQ(selections(client->requests.back().params), (std::vector<std::set<std::int64_t>>{{}, {}, {}}));
    ASSERT_TRUE(pump_until([&] { return !tavrel::nomspace::find(one)->is_selected(*list->GetItemData(0)); }));

    // Just outside the area: the row is selected, nothing is sent.
    for (const wxPoint& outside :
         {wxPoint(4, top + 20), wxPoint(19, top + 20), wxPoint(10, top + 11), wxPoint(10, top + 31)}) {
        // The selection is cleared first, so the poll proves the click reached the row.
        list->SelectItem(-1);
        click_list(outside.x, outside.y);
        ASSERT_TRUE(pump_until([&] { return list->GetSelectedItem() == 0; }))
            << outside.x << "," << outside.y;
    }
    settle();
    EXPECT_EQ(client->count("update_namespaces"), 2u);
}

TEST_F(PrintersPage, ControlSpaceActsOnlyWhileTheWindowHasTheFocusAndThePageIsShown) {
    const std::int64_t alpha = make_printer("Alpha", "", false);
    const std::int64_t beta = make_printer("Beta", "", false);
    ASSERT_TRUE(alpha != 0 && beta != 0);
    const std::int64_t wide = make_namespace("air://one.test.", {});
    ASSERT_NE(wide, 0) << service_log();

    // No row is targeted. The first press puts both printers in both namespaces, and the second
    // empties both.
    ui_display()->key("ctrl+space");
    ASSERT_TRUE(pump_until([&] { return client->count("update_namespaces") == 1; }));
    EXPECT_EQ(selections(client->requests.back().params),
              (std::vector<std::set<std::int64_t>>{{alpha, beta}, {alpha, beta}}));
    ASSERT_TRUE(pump_until([&] {
        return tavrel::nomspace::find(wide)->selected_services.size() == 2 &&
               tavrel::nomspace::find(local_namespace())->selected_services.size() == 2;
    }));
    ui_display()->key("ctrl+space");
    ASSERT_TRUE(pump_until([&] { return client->count("update_namespaces") == 2; }));
    EXPECT_EQ(selections(client->requests.back().params), (std::vector<std::set<std::int64_t>>{{}, {}}));

    // Another program's window has the focus: the key is its own.
    tavrel_test::program other({"xlogo", "-name", "otherprogram"});
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(pump_until([] {
        return ui_display()->xdotool(
                   {"search", "--sync", "--limit", "1", "--class", "xlogo", "windowactivate", "--sync"}) == 0;
    }));
    ASSERT_TRUE(pump_until([&] { return !host->IsActive(); }));
    ui_display()->key("ctrl+space");
    settle();
    // The page hidden: the window's key does nothing either.
    other.stop();
    ASSERT_TRUE(tavrel_test::activate(host));
    // The host is active again but the page is hidden, so the count must stay at 2. Showing the
    // page brings the key back and produces a third request.
    page->OnPageHidden();
    ui_display()->key("ctrl+space");
    settle();
    EXPECT_EQ(client->count("update_namespaces"), 2u);
    page->OnPageShown();
    ui_display()->key("ctrl+space");
    ASSERT_TRUE(pump_until([&] { return client->count("update_namespaces") == 3; }));
}

TEST_F(PrintersPage, PlusMakesOneVirtualPrinterAndMinusDeletesIt) {
    const std::int64_t spooler = make_printer("Office", "Room 1", false);
    ASSERT_NE(spooler, 0);
    CPrinterList* list = page->GetList();
    settle();
    EXPECT_TRUE(add->IsEnabled());
    EXPECT_FALSE(remove->IsEnabled()) << "a spooler printer cannot be deleted";

    page->OnAdd();
    CPrinterDlg* dialog = page->GetPrinterDialog();
    ASSERT_TRUE(pump_until([&] { return dialog->IsShown(); }));
    // A new printer has kind 2, oid 0 until stored, and 11 ready papers starting with Letter, none
    // named "L (Photo)".
    const rivlet::smart_ref<tavrel::printer> created = dialog->GetPrinter();
    ASSERT_TRUE(created);
    EXPECT_EQ(dialog->GetTitle(), "New Printer");
    EXPECT_EQ(created->virtual_kind(), 2);
    EXPECT_EQ(created->oid, 0);
    ASSERT_EQ(created->media_sizes.size(), 11u);
    EXPECT_EQ(created->media_sizes.front()->display_name, "Letter");
    for (const auto& medium : created->media_sizes) {
        EXPECT_TRUE(medium->ready);
        EXPECT_NE(medium->display_name, "L (Photo)");
    }
    EXPECT_TRUE(dialog->FindWindow(CPrinterDlg::apply_id)->IsEnabled());
    EXPECT_EQ(client->count("update_services"), 0u) << "nothing is sent before Apply";

    // Apply: one new service; a second Apply waits for the first answer.
    const std::size_t notes_before = service_notes.size();
    // The first Apply disables the button. The second call, made while the first is pending, adds
    // no request, so update_services stays at 1.
    dialog->OnApply();
    EXPECT_FALSE(dialog->FindWindow(CPrinterDlg::apply_id)->IsEnabled());
    dialog->OnApply();
    ASSERT_TRUE(pump_until([&] { return !dialog->IsApplyPending(); }));
    // After saving, the dialog holds the stored row, which has a nonzero oid.
    ASSERT_TRUE(pump_until([&] { return dialog->GetPrinter() && dialog->GetPrinter()->oid != 0; }))
        << "the dialog edits the stored row";
    EXPECT_EQ(client->count("update_services"), 1u);
    settle();
    // Only notes recorded after Apply are counted, and they must name exactly one oid. The service
    // count of 2 is the spooler printer plus the new one.
    std::set<std::int64_t> made;
    for (std::size_t i = notes_before; i < service_notes.size(); ++i)
        made.insert(service_notes[i]->oid);
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(tavrel::count<tavrel::service>(), 2);
    const std::int64_t virtual_oid = dialog->GetPrinter()->oid;
    EXPECT_FALSE(dialog->GetPrinter()->dirty);
    EXPECT_FALSE(dialog->FindWindow(CPrinterDlg::apply_id)->IsEnabled());
    dialog->OnCancel();
    EXPECT_FALSE(dialog->IsShown());

    // "-" on the virtual printer deletes it.
    const int row = list->FindOid(virtual_oid);
    ASSERT_GE(row, 0);
    list->SelectItem(row);
    EXPECT_TRUE(remove->IsEnabled());
    page->OnRemove();
    ASSERT_TRUE(pump_until([&] { return list->FindOid(virtual_oid) < 0; }));
    EXPECT_FALSE(tavrel::service::find(virtual_oid));
    EXPECT_EQ(client->count("delete_services"), 1u);

    // "-" pressed on the spooler printer all the same deletes nothing.
    std::vector<wxString> told;
    // The page's removal failures arrive through this dialog's ask hook, so it is installed before
    // the removals below.
    dialog->ask = [&told](const wxString& text, long, wxWindow*) {
        told.push_back(text);
        return wxOK;
    };
    list->SelectItem(list->FindOid(spooler));
    // The spooler printer is removed anyway: no delete is sent and no question is asked.
    page->OnRemove();
    settle();
    EXPECT_EQ(client->count("delete_services"), 1u);
    EXPECT_TRUE(told.empty());

    // A delete that fails (the service has gone) tells string 136.
    const std::int64_t folder_printer = make_printer("Box", "", false, 2);
    ASSERT_NE(folder_printer, 0);
    service->stop();
    list->SelectItem(list->FindOid(folder_printer));
    page->OnRemove();
    ASSERT_TRUE(pump_until([&] { return !told.empty(); }));
    EXPECT_EQ(told.front(), CPrinterDlg::failed_text);
    // Two rows remain, Office and Box, because the virtual printer was deleted earlier.
    EXPECT_EQ(list->GetItemCount(), 2) << "the row stays";
}

TEST_F(PrintersPage, DeletedRowsLeaveTheRowThatMovedUpOrTheNewLastSelected) {
    const std::int64_t a = make_printer("A", "", false, 2);
    const std::int64_t b = make_printer("B", "", false, 2);
    const std::int64_t c = make_printer("C", "", false, 2);
    const std::int64_t d = make_printer("D", "", false, 2);
    ASSERT_TRUE(a && b && c && d);
    CPrinterList* list = page->GetList();
    // Deletes through the observer, not the page, so only the list's reaction to the delete is
    // tested.
    const auto erase = [&](std::int64_t oid) {
        ASSERT_EQ(call([&](auto done) { observer->delete_service(tavrel::service::find(oid), done); }), 0);
        ASSERT_TRUE(pump_until([&] { return list->FindOid(oid) < 0; }));
    };
    // Rows 0 to 3 are A to D. Deleting the selected last row selects the new last row, 2, which
    // holds C.
    list->SelectItem(3);
    erase(d);
    EXPECT_EQ(list->GetSelectedItem(), 2);
    EXPECT_EQ(list->GetItemData(2)->oid, c);
    // Deleting the selected row 1 keeps row 1 selected, now holding C, which moved up.
    list->SelectItem(1);
    erase(b);
    EXPECT_EQ(list->GetSelectedItem(), 1);
    EXPECT_EQ(list->GetItemData(1)->oid, c);
    EXPECT_FALSE(tavrel::service::find(b)) << "the in-memory row went too";
    // Another row's delete keeps the selection where it is.
    erase(a);
    EXPECT_EQ(list->GetItemData(list->GetSelectedItem())->oid, c);
}

} // namespace
