// The animated image: frames decoded once, each drawn through a client device context when a one-shot
// main-loop timer of the previous frame's delay fires.
#include "ui/ImageEx.h"

#include "ui/resources.h"

#include <wx/dcclient.h>
#include <wx/gifdecod.h>
#include <wx/log.h>
#include <wx/mstream.h>

// The timer is bound before Load, and the timer's owner is this object, so its ticks arrive as
// OnTimer on the main loop. A resource that is not found leaves the image unloaded, and
// InitAnimation then does nothing.
ImageEx::ImageEx(int resource_id) : m_timer(this) {
    Bind(wxEVT_TIMER, &ImageEx::OnTimer, this);
    const tavrel::ui::resource_bytes bytes = tavrel::ui::find_resource(resource_id, "GIF");
    if (bytes)
        Load(bytes.data, bytes.size);
}

ImageEx::ImageEx(const void* data, std::size_t size) : m_timer(this) {
    Bind(wxEVT_TIMER, &ImageEx::OnTimer, this);
    Load(data, size);
}

ImageEx::~ImageEx() {
    // A paused image is released first, the way a waiting player would be woken to see its end.
    if (m_paused)
        m_paused = false;
    // The timer notifies this object, so it is stopped before the object goes away.
    m_timer.Stop();
    m_started = false;
}

void ImageEx::Load(const void* data, std::size_t size) {
    // wxLogNull silences the decoder's error logging while it is in scope. A bad GIF only leaves
    // m_loaded false.
    wxLogNull quiet;
    wxMemoryInputStream stream(data, size);
    wxGIFDecoder* decoder = new wxGIFDecoder;
    if (decoder->Load(stream) && decoder->GetFrameCount() > 0) {
        m_frame_count = decoder->GetFrameCount();
        m_size = decoder->GetAnimationSize();
        for (unsigned i = 0; i < m_frame_count; ++i) {
            wxImage frame;
            decoder->ConvertToImage(i, &frame);
            m_frames.push_back(frame);
            // A GIF frame may be smaller than the whole animation. Its offset places it inside
            // m_size when drawn.
            m_offsets.push_back(decoder->GetFramePosition(i));
            m_delays.push_back(decoder->GetDelay(i));
        }
        m_loaded = true;
    }
    // The decoder is reference counted, so DecRef releases it rather than delete. The decoded
    // frames are already copied into m_frames.
    decoder->DecRef();
}

long ImageEx::GetFrameDelay(unsigned index) const {
    // An index past the end gives 0, which Step turns into zero_delay_ms.
    return index < m_delays.size() ? m_delays[index] : 0;
}

bool ImageEx::InitAnimation(wxWindow* window, const wxPoint& position) {
    m_window = window;
    m_position = position;
    if (!m_loaded || m_frame_count <= 1 || m_started || window == nullptr)
        return false;
    m_started = true;
    m_frame = 0;
    if (!m_paused)
        Step();
    return false;
}

void ImageEx::SetPause(bool pause) {
    if (pause) {
        if (m_paused)
            return;
        m_timer.Stop();
        m_paused = true;
        if (m_window) {
            const wxRect area(m_position, m_size);
            m_window->Refresh(true, &area);
            m_window->Update();
        }
        return;
    }
    if (m_frame_count <= 1 || !m_paused)
        return;
    m_paused = false;
    if (m_started)
        Step();
}

void ImageEx::Step() {
    DrawFrame();
    // With 3 frames, frame 2 is drawn, m_frame wraps to 0, and the timer waits frame 0's delay, or
    // 10 ms if that delay is 0.
    m_frame = (m_frame + 1) % m_frame_count;
    const long delay = GetFrameDelay(m_frame);
    m_timer.StartOnce(delay > 0 ? delay : zero_delay_ms);
}

void ImageEx::DrawFrame() {
    // A destroyed window turns the weak reference null. A hidden window draws nothing and adds no
    // count, but the timer still runs.
    if (!m_window || !m_window->IsShownOnScreen())
        return;
    wxClientDC dc(m_window);
    dc.DrawBitmap(wxBitmap(m_frames[m_frame]), m_position + m_offsets[m_frame], true);
    ++m_draws;
}

void ImageEx::OnTimer(wxTimerEvent&) {
    // A tick that was already queued when the image was paused is dropped here.
    if (m_paused || !m_started)
        return;
    Step();
}
