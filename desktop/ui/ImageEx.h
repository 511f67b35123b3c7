// An animated GIF from the compiled-in resources, played into a window at a fixed position by the
// toolkit's own timers: GTK draws on the main thread only, so frames advance on the main loop.
#pragma once

#include <wx/animdecod.h>
#include <wx/event.h>
#include <wx/timer.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include <cstddef>
#include <vector>

class ImageEx : public wxEvtHandler {
public:
    // The busy indicator of the settings window.
    static constexpr int default_resource = 197;
    // A frame delay of 0 waits this long (milliseconds), so the loop is never flooded.
    static constexpr long zero_delay_ms = 10;

    // Loads GIF resource id.
    explicit ImageEx(int resource_id = default_resource);
    // Loads a GIF from bytes (copied).
    ImageEx(const void* data, std::size_t size);
    ~ImageEx() override;

    bool IsLoaded() const { return m_loaded; }
    unsigned GetFrameCount() const { return m_frame_count; }
    // Delay before frame index is drawn, in milliseconds as the file gives it.
    long GetFrameDelay(unsigned index) const;
    int GetWidth() const { return m_size.x; }
    int GetHeight() const { return m_size.y; }

    // Starts drawing into window at position (client pixels). Does nothing unless the image is loaded,
    // has more than one frame and is not animating yet. True only when the animation could not start.
    bool InitAnimation(wxWindow* window, const wxPoint& position);
    // Pausing erases the last frame at once (the window repaints that area); resuming goes on
    // drawing from the frame that is due.
    void SetPause(bool pause);
    bool IsPaused() const { return m_paused; }
    bool IsAnimating() const { return m_started; }
    unsigned GetCurrentFrame() const { return m_frame; }
    // How many frames were drawn so far.
    unsigned long GetDrawCount() const { return m_draws; }

private:
    void Load(const void* data, std::size_t size);
    // Draws the current frame, selects the next and waits its delay.
    void Step();
    void DrawFrame();
    void OnTimer(wxTimerEvent& event);

    std::vector<wxImage> m_frames;
    std::vector<wxPoint> m_offsets;
    std::vector<long> m_delays;
    unsigned m_frame_count = 0;
    wxSize m_size;
    bool m_loaded = false;
    wxWeakRef<wxWindow> m_window;
    wxPoint m_position;
    wxTimer m_timer;
    bool m_started = false;
    bool m_paused = false;
    unsigned m_frame = 0;
    unsigned long m_draws = 0;
};
