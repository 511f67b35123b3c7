// When a painted control shows its focus, the tab stops of a window walked in creation order, and
// the window group that gives a modeless window its own input.
#include "ui/keyboard_focus.h"

#include <wx/panel.h>
#include <wx/statbox.h>
#include <wx/toplevel.h>

#include <gtk/gtk.h>

#include <cstddef>

namespace {

bool is_tab_stop(const wxWindow* window) {
    return dynamic_cast<const wxPanel*>(window) == nullptr &&
           dynamic_cast<const wxStaticBox*>(window) == nullptr && window->AcceptsFocusFromKeyboard();
}

// Panels, and a window that holds panels (a tab control with its pages). A compound control (a list
// with its rows and header) is not: the windows it is made of are its own.
bool holds_tab_stops(const wxWindow* window) {
    if (dynamic_cast<const wxPanel*>(window) != nullptr)
        return true;
    for (const wxWindow* child : window->GetChildren())
        if (dynamic_cast<const wxPanel*>(child) != nullptr)
            return true;
    return false;
}

// Every window Tab passes, in order: the stops, and the holders of stops at their place.
struct walked {
    wxWindow* window;
    bool stop;
};

void collect(const wxWindow* parent, std::vector<walked>& order) {
    for (wxWindow* child : parent->GetChildren()) {
        if (child->IsTopLevel() || !child->IsShown() || !child->IsEnabled())
            continue;
        const bool holds = holds_tab_stops(child);
        if (is_tab_stop(child) || holds)
            order.push_back({child, is_tab_stop(child)});
        if (holds)
            collect(child, order);
    }
}

std::vector<walked> walk(const wxWindow* root) {
    std::vector<walked> order;
    if (root != nullptr)
        collect(root, order);
    return order;
}

} // namespace

bool ShowsFocus(const wxWindow* control) {
    if (control == nullptr || !control->HasFocus())
        return false;
    const wxWindow* top = wxGetTopLevelParent(const_cast<wxWindow*>(control));
    return top != nullptr && top->GetHandle() != nullptr &&
           gtk_window_get_focus_visible(GTK_WINDOW(top->GetHandle())) != FALSE;
}

std::vector<wxWindow*> TabStops(wxWindow* root) {
    std::vector<wxWindow*> stops;
    for (const walked& each : walk(root))
        if (each.stop)
            stops.push_back(each.window);
    return stops;
}

const wxWindow* TabStopHolding(const wxWindow* window, const wxWindow* root) {
    while (window != nullptr && window->GetParent() != nullptr && window->GetParent() != root &&
           !holds_tab_stops(window->GetParent()))
        window = window->GetParent();
    return window;
}

bool MoveFocus(wxWindow* root, bool forward) {
    const std::vector<walked> order = walk(root);
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(order.size());
    // Where the focus is: the stop that holds it (the rows of a list), or a holder of stops (a page
    // that took the focus itself), whose own stops come next.
    std::ptrdiff_t at = -1;
    const wxWindow* focus = TabStopHolding(wxWindow::FindFocus(), root);
    for (std::ptrdiff_t i = 0; i < count && at < 0; ++i)
        if (order[static_cast<std::size_t>(i)].window == focus)
            at = i;
    if (at < 0)
        at = forward ? count - 1 : 0;
    for (std::ptrdiff_t step = 1; step <= count; ++step) {
        const std::ptrdiff_t next = ((at + (forward ? step : -step)) % count + count) % count;
        if (order[static_cast<std::size_t>(next)].stop) {
            order[static_cast<std::size_t>(next)].window->SetFocus();
            return true;
        }
    }
    return false;
}

namespace {

// The window's own group, kept with it for its life, so that it can be joined again.
constexpr const char* own_group_key = "tavrel-own-input";

void join_own_group(wxTopLevelWindow* window) {
    GtkWindow* native = GTK_WINDOW(window->GetHandle());
    auto* own = static_cast<GtkWindowGroup*>(g_object_get_data(G_OBJECT(native), own_group_key));
    if (own == nullptr) {
        own = gtk_window_group_new();
        g_object_set_data_full(G_OBJECT(native), own_group_key, own, g_object_unref);
    }
    if (gtk_window_get_group(native) != own)
        gtk_window_group_add_window(own, native);
}

} // namespace

// Showing a window that is transient for one in an explicit group puts it into that group again.
void TakeOwnInput(wxTopLevelWindow* window) {
    join_own_group(window);
    window->Bind(wxEVT_SHOW, [window](wxShowEvent& event) {
        if (event.IsShown())
            join_own_group(window);
        event.Skip();
    });
}
