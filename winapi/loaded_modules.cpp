// The task program's spooler and drawing calls: stand-ins that call through the tables of the modules
// beside the program, each module loaded from the program's own folder (never along a search path) when
// a call first needs it.
#include "winapi/modules.h"

#include "module_calls.h"

#include "winapi/process.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace winapi {

namespace {

// The modules' file names, as the build makes them beside the program.
constexpr const char* spooler_module_file = TAVREL_SPOOLER_MODULE;
// The file name is joined to the program's own folder in open_module, so a bare name here never
// reaches the dynamic loader's search path.
constexpr const char* drawing_module_file = TAVREL_DRAWING_MODULE;

// State shared by every loader. The mutex serializes opening, so each module is opened at most
// once. The atomic slots let calls read a table without taking the lock. A slot, once set, is
// never cleared.
struct loaded {
    std::mutex mutex;
    // A slot is written once with a release store in load() and read with acquire loads, so a
    // reader that sees the pointer also sees the table it points to.
    std::atomic<const spooler_calls*> spooler{nullptr};
    std::atomic<const drawing_calls*> drawing{nullptr};
    // Why a module could not be loaded: it is not tried again.
    std::string spooler_failure;
    std::string drawing_failure;
    // Only the first preload_module call starts a thread; the module it asks for decides what is
    // preloaded, and later calls do nothing.
    std::once_flag preload_started;
};

// The preloading thread, joined as the process exits: the libraries it is in are unloaded after that.
struct preloader {
    std::thread thread;
    // The preloader is a function-local static, so this runs among static destructors and waits
    // for a load still in progress before the process tears down.
    ~preloader() {
        if (thread.joinable())
            thread.join();
    }
};

// The object is allocated and never freed, so it outlives static destructors, including the
// preloader's join, whose thread may still be calling load_module.
loaded& modules() {
    // Lives for the process: the modules stay loaded until its end.
    static loaded* state = new loaded;
    return *state;
}

// The table of the module file beside the program; null and why when there is none to be had.
template <typename table_type>
const table_type* open_module(const char* file, const char* entry, std::string& why) {
    // The folder is everything up to and including the last slash. For example, /srv/app/bin/prog
    // gives /srv/app/bin/ plus the module file name. A path with no slash gives no folder, and the
    // load is refused instead of letting dlopen search.
    const std::string program = module_file_name();
    const std::size_t slash = program.rfind('/');
    if (slash == std::string::npos) {
        why = "unable to load module '" + std::string(file) + "': the program's own folder is unknown";
        return nullptr;
    }
    const std::string path = program.substr(0, slash + 1) + file;
    // RTLD_NOW resolves every symbol now, so a missing one fails here with the loader's text
    // rather than at a later call. RTLD_LOCAL keeps the module's symbols out of the global
    // namespace.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror reports the last loader error and clears it, so it is read right after the
        // failing call.
        const char* error = ::dlerror();
        why = "unable to load module '" + path + "': " + (error != nullptr ? error : "unknown error");
        return nullptr;
    }
    using entry_function = const table_type* (*)();
    void* symbol = ::dlsym(handle, entry);
    // Only a failed dlsym leaves loader text. A null table or a mismatch falls back to the build
    // message below.
    const char* error = symbol == nullptr ? ::dlerror() : nullptr;
    const table_type* table = symbol != nullptr ? reinterpret_cast<entry_function>(symbol)() : nullptr;
    // Both the version and the table size must match what this program was compiled with. A module
    // whose table has another layout is closed rather than called through mismatched slots.
    if (table == nullptr || table->version != module_calls_version || table->size != sizeof(table_type)) {
        why = "unable to load module '" + path +
              "': " + (error != nullptr ? error : "it belongs to another build of the program");
        ::dlclose(handle);
        return nullptr;
    }
    // On success the handle stays open: the table lives in the module's memory, and closing it
    // would leave the slot pointing at unmapped code.
    return table;
}

// Callers hold state.mutex, so the failure string and the slot store are never written
// concurrently. A failure is sticky. For example, a first call whose dlopen fails records the
// message and returns false. Every later call skips open_module and returns the same message. true
// means the slot is set, because open_module sets a message on each null return.
template <typename table_type>
bool load(std::atomic<const table_type*>& slot, std::string& failure, const char* file, const char* entry,
          std::string& why) {
    if (slot.load(std::memory_order_acquire) != nullptr)
        return true;
    if (failure.empty())
        if (const table_type* table = open_module<table_type>(file, entry, failure))
            slot.store(table, std::memory_order_release);
    why = failure;
    return failure.empty();
}

// The tables: loaded() gives them only once their module is loaded, loading() loads it first.
const spooler_calls* loaded_spooler() {
    return modules().spooler.load(std::memory_order_acquire);
}

const drawing_calls* loaded_drawing() {
    return modules().drawing.load(std::memory_order_acquire);
}

// The reason is dropped; callers report a missing module with their own error value.
const spooler_calls* loading_spooler() {
    std::string why;
    return load_module(module::spooler, why) ? loaded_spooler() : nullptr;
}

const drawing_calls* loading_drawing() {
    std::string why;
    return load_module(module::drawing, why) ? loaded_drawing() : nullptr;
}

} // namespace

// Lock-free fast path. It returns true when the spooler is loaded and either only the spooler was
// asked for or the drawing module is loaded too. Asking for drawing while only the spooler is
// loaded falls through to the lock.
bool load_module(module which, std::string& why) {
    loaded& state = modules();
    if (state.spooler.load(std::memory_order_acquire) != nullptr &&
        (which == module::spooler || state.drawing.load(std::memory_order_acquire) != nullptr)) {
        why.clear();
        return true;
    }
    // Everything past here runs under the lock. Two threads racing to load see one open, and the
    // second finds the slot already set.
    std::lock_guard<std::mutex> lock(state.mutex);
    // The drawing module links the spooler module: loaded first from here, it is the one the drawing
    // module finds, never one along a search path.
    if (!load(state.spooler, state.spooler_failure, spooler_module_file, "tavrel_spooler_calls", why))
        return false;
    return which == module::spooler ||
           load(state.drawing, state.drawing_failure, drawing_module_file, "tavrel_drawing_calls", why);
}

void preload_module(module which) {
    loaded& state = modules();
    // The lambda copies which, because the thread outlives this call.
    std::call_once(state.preload_started, [which] {
        // Constructed on the first preload only. Its destructor at exit joins the thread.
        static preloader running;
        running.thread = std::thread([which] {
            // One module at a time, so that a caller that needs only the spooler meanwhile has it first.
            std::string why;
            // The thread stops after the spooler when the spooler fails or is all that was asked
            // for.
            if (!load_module(module::spooler, why) || which == module::spooler)
                return;
            // A true result guarantees the drawing slot is set, so loaded_drawing() is not null
            // here.
            if (load_module(module::drawing, why))
                loaded_drawing()->warm_up();
        });
    });
}

// The spooler. A call that takes a handle loads nothing: without the module no handle exists, and
// the call fails as it does for a null handle.

error_code open_printer(const std::string& name, printer*& handle) {
    // The handle is cleared first, so the caller is left with null rather than its old value when
    // the module is missing.
    handle = nullptr;
    const spooler_calls* calls = loading_spooler();
    return calls != nullptr ? calls->open_printer(name, handle) : ERROR_MOD_NOT_FOUND;
}

void close_printer(printer* handle) {
    if (const spooler_calls* calls = loaded_spooler())
        calls->close_printer(handle);
}

// A missing module gives -1, the same result the call gives for a null handle.
int document_properties(printer* handle, devmode* output, const devmode* input, int mode) {
    const spooler_calls* calls = loaded_spooler();
    return calls != nullptr ? calls->document_properties(handle, output, input, mode) : -1;
}

error_code get_job(printer* handle, std::uint32_t job_id, job_info& job, int level) {
    const spooler_calls* calls = loaded_spooler();
    return calls != nullptr ? calls->get_job(handle, job_id, job, level) : ERROR_INVALID_HANDLE;
}

error_code set_job(printer* handle, std::uint32_t job_id, int level, const job_info* job, int command) {
    const spooler_calls* calls = loaded_spooler();
    return calls != nullptr ? calls->set_job(handle, job_id, level, job, command) : ERROR_INVALID_HANDLE;
}

// Calls that take a name rather than a handle load the spooler on demand and report
// ERROR_MOD_NOT_FOUND when it cannot be loaded.
error_code enum_printers(std::uint32_t flags, std::vector<printer_info_4>& printers) {
    const spooler_calls* calls = loading_spooler();
    return calls != nullptr ? calls->enum_printers(flags, printers) : ERROR_MOD_NOT_FOUND;
}

error_code get_printer(const std::string& name, printer_info_2& info) {
    const spooler_calls* calls = loading_spooler();
    return calls != nullptr ? calls->get_printer(name, info) : ERROR_MOD_NOT_FOUND;
}

// This overload and the two below differ only in their output. With no module, each returns -1 and
// leaves the output vector untouched.
int device_capabilities(const std::string& device, const std::string& port, int capability,
                        const devmode* mode) {
    const spooler_calls* calls = loading_spooler();
    return calls != nullptr ? calls->device_capability(device, port, capability, mode) : -1;
}

int device_capabilities(const std::string& device, const std::string& port, int capability,
                        std::vector<std::uint16_t>& papers, const devmode* mode) {
    const spooler_calls* calls = loading_spooler();
    return calls != nullptr ? calls->device_papers(device, port, capability, papers, mode) : -1;
}

int device_capabilities(const std::string& device, const std::string& port, int capability,
                        std::vector<point>& sizes, const devmode* mode) {
    const spooler_calls* calls = loading_spooler();
    return calls != nullptr ? calls->device_paper_sizes(device, port, capability, sizes, mode) : -1;
}

error_code paper_physical_offsets(const std::string& device, std::int16_t paper_id, int& offset_x,
                                  int& offset_y) {
    const spooler_calls* calls = loading_spooler();
    return calls != nullptr ? calls->paper_physical_offsets(device, paper_id, offset_x, offset_y)
                            : ERROR_MOD_NOT_FOUND;
}

// The device context.

device_context* create_dc(const std::string& printer, error_code& error) {
    // Loading the drawing module loads the spooler first. Either failure sets error and returns no
    // device context.
    const drawing_calls* calls = loading_drawing();
    if (calls == nullptr) {
        error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    return calls->create_dc(printer, error);
}

// Without the module this is false. The calls below return 0, as for an invalid device context.
bool reset_dc(device_context* dc, const devmode& mode) {
    const drawing_calls* calls = loaded_drawing();
    return calls != nullptr && calls->reset_dc(dc, mode);
}

int start_doc(device_context* dc, const std::string& document_name) {
    const drawing_calls* calls = loaded_drawing();
    return calls != nullptr ? calls->start_doc(dc, document_name) : 0;
}

int start_page(device_context* dc) {
    const drawing_calls* calls = loaded_drawing();
    return calls != nullptr ? calls->start_page(dc) : 0;
}

int end_page(device_context* dc) {
    const drawing_calls* calls = loaded_drawing();
    return calls != nullptr ? calls->end_page(dc) : 0;
}

int end_doc(device_context* dc) {
    const drawing_calls* calls = loaded_drawing();
    return calls != nullptr ? calls->end_doc(dc) : 0;
}

void delete_dc(device_context* dc) {
    if (const drawing_calls* calls = loaded_drawing())
        calls->delete_dc(dc);
}

int get_device_caps(device_context* dc, int index) {
    const drawing_calls* calls = loaded_drawing();
    return calls != nullptr ? calls->get_device_caps(dc, index) : 0;
}

int stretch_dibits(device_context* dc, int x, int y, int width, int height, int source_x, int source_y,
                   int source_width, int source_height, const void* bits, const bitmap_info_header& info,
                   std::uint32_t usage, std::uint32_t operation) {
    const drawing_calls* calls = loaded_drawing();
    return calls != nullptr ? calls->stretch_dibits(dc, x, y, width, height, source_x, source_y, source_width,
                                                    source_height, bits, info, usage, operation)
                            : 0;
}

// The PDF print calls.

int pdf_load_file(pdf_document*& document, const std::string& path) {
    // The document is cleared before loading, so a failed load never leaves a stale pointer for
    // pdf_free.
    document = nullptr;
    const drawing_calls* calls = loading_drawing();
    return calls != nullptr ? calls->pdf_load_file(document, path) : PDF_ERROR_OPEN_FILE;
}

void pdf_print_set_printer(pdf_document* document, const std::string& printer) {
    if (const drawing_calls* calls = loaded_drawing())
        calls->pdf_print_set_printer(document, printer);
}

void pdf_print_set_first_page(pdf_document* document, int page) {
    if (const drawing_calls* calls = loaded_drawing())
        calls->pdf_print_set_first_page(document, page);
}

void pdf_print_set_last_page(pdf_document* document, int page) {
    if (const drawing_calls* calls = loaded_drawing())
        calls->pdf_print_set_last_page(document, page);
}

void pdf_print_expand_small_pages(pdf_document* document, int expand) {
    if (const drawing_calls* calls = loaded_drawing())
        calls->pdf_print_expand_small_pages(document, expand);
}

int pdf_print_to_dc2(pdf_document* document, device_context* dc) {
    const drawing_calls* calls = loaded_drawing();
    // A document can only exist if the module was loaded, so a missing module is reported as a bad
    // argument.
    return calls != nullptr ? calls->pdf_print_to_dc2(document, dc) : PDF_ERROR_BAD_ARGUMENT;
}

void pdf_free(pdf_document* document) {
    if (const drawing_calls* calls = loaded_drawing())
        calls->pdf_free(document);
}

// GDI+ bitmaps.

gdiplus_bitmap* bitmap_from_file(const std::string& path) {
    // Only the creating call loads the module. The width, height and conversion calls below work
    // on a bitmap that already exists.
    const drawing_calls* calls = loading_drawing();
    return calls != nullptr ? calls->bitmap_from_file(path) : nullptr;
}

std::uint32_t bitmap_width(const gdiplus_bitmap* bitmap) {
    const drawing_calls* calls = loaded_drawing();
    return calls != nullptr ? calls->bitmap_width(bitmap) : 0;
}

std::uint32_t bitmap_height(const gdiplus_bitmap* bitmap) {
    const drawing_calls* calls = loaded_drawing();
    return calls != nullptr ? calls->bitmap_height(bitmap) : 0;
}

gdiplus_status create_hbitmap_from_bitmap(gdiplus_bitmap* bitmap, HBITMAP& result, std::uint32_t background) {
    // The result is cleared first, so a caller that ignores the status never deletes a stale
    // HBITMAP.
    result = nullptr;
    const drawing_calls* calls = loaded_drawing();
    return calls != nullptr ? calls->create_hbitmap_from_bitmap(bitmap, result, background)
                            : InvalidParameter;
}

void dispose_bitmap(gdiplus_bitmap* bitmap) {
    if (const drawing_calls* calls = loaded_drawing())
        calls->dispose_bitmap(bitmap);
}

// With no module, this returns 0, meaning no bytes were written to the buffer.
int get_object(HBITMAP object, int size, void* buffer) {
    const drawing_calls* calls = loaded_drawing();
    return calls != nullptr ? calls->get_object(object, size, buffer) : 0;
}

bool delete_object(HBITMAP object) {
    const drawing_calls* calls = loaded_drawing();
    return calls != nullptr && calls->delete_object(object);
}

} // namespace winapi
