// The application base that keeps the settings window to one instance per user: the first start
// listens for later ones, and a later start asks the first to come to the front and ends.
#pragma once

#include "ui/single_instance.h"

#include <wx/app.h>

#include <string>

class CSafeApp : public wxApp {
public:
    CSafeApp() = default;
    ~CSafeApp() override = default;

    // True: go on as the only instance (also when no lock could be made). False: another instance
    // runs and has been told.
    virtual bool IsFirstInstance(const char* name);
    // Another start asked for the window: shows it, restores it and brings it to the front.
    virtual bool OnAnotherInstance(const std::string& message);
    // Tells the first instance; false only when nothing could be sent.
    bool BroadcastToFirstInstance(const std::string& message);

    // The last message of another start; it has no other use.
    const std::string& GetLastMessage() const { return m_last_message; }

private:
    tavrel::settings::single_instance m_instance;
    std::string m_folder;
    std::string m_last_message;
};
