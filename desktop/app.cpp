// The application object: the in-memory database, the option pass and the task selection over the
// command line, the handlers given to the service API stub, and connecting to the service.
#include "app.h"

#include "print_file_win32.h"
#include "tasks.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

using rivlet::smart_ref;

// GTK, fontconfig, GLib, cairo and poppler keep caches for the life of the process; the sanitizer's leak
// check is about our code. Weak: a test program may bring its own list.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libfontconfig\n"
           "leak:libpango\nleak:libcairo\nleak:libgio-2.0\nleak:libatk\nleak:libharfbuzz\nleak:libX11\n"
           "leak:libdbus\nleak:libwx_gtk3u_core\nleak:libwx_baseu\nleak:libgdk_pixbuf\nleak:libatk-bridge\n"
           "leak:libepoxy\nleak:libxkbcommon\nleak:libjavascriptcoregtk\nleak:libwebkit2gtk\n";
}

namespace tavrel {

namespace {

// Set by the constructor and cleared by the destructor only while it still points at that object,
// so instance() returns null before any app exists and after it is destroyed.
app* the_app = nullptr;

constexpr const char* level_variable = "TAVREL_LOG_LEVEL";
constexpr const char* user_variable = "TAVREL_USERNAME";
constexpr const char* password_variable = "TAVREL_PASSWORD";

// The settings window retries this often while the service cannot be reached.
constexpr std::uint64_t reconnect_interval_ms = 2000;

// A flag takes no value; text and number options consume the next argument, and number values go
// through the clamping parsers below, so a non-numeric value becomes 0.
enum class option_kind { flag, text, number };

struct option_entry {
    const char* name;
    option_kind kind;
    void (*apply)(app& application, const char* value);
};

// Each matching argument runs its entry's apply on the app, so a repeated option keeps its last
// value: "--copies 2 --copies 3" leaves copies at 3.
const option_entry option_table[] = {
    {"username", option_kind::text, [](app& a, const char* v) { a.user_name = v; }},
    {"password", option_kind::text, [](app& a, const char* v) { a.password = v; }},
    {"proxy", option_kind::text,
     [](app& a, const char* v) {
         a.proxy = rivlet::make_ref<rivlet::proxy>(rivlet::make_ref<rivlet::uri>(v));
     }},
    {"dest", option_kind::text, [](app& a, const char* v) { a.settings.destination = v; }},
    {"name", option_kind::text, [](app& a, const char* v) { a.settings.name = v; }},
    {"format", option_kind::text, [](app& a, const char* v) { a.settings.format = v; }},
    {"first-page", option_kind::number,
     [](app& a, const char* v) { a.settings.first_page = parse_int32(v); }},
    {"last-page", option_kind::number, [](app& a, const char* v) { a.settings.last_page = parse_int32(v); }},
    {"fit-to-page", option_kind::flag, [](app& a, const char*) { a.settings.fit_to_page = true; }},
    {"orientation", option_kind::number,
     [](app& a, const char* v) { a.settings.orientation = parse_int32(v); }},
    {"duplex", option_kind::number, [](app& a, const char* v) { a.settings.duplex = parse_int32(v); }},
    {"copies", option_kind::number, [](app& a, const char* v) { a.settings.copies = parse_int32(v); }},
    {"bpp", option_kind::number, [](app& a, const char* v) { a.settings.bits_per_pixel = parse_int32(v); }},
    {"media-tag", option_kind::number, [](app& a, const char* v) { a.settings.media_tag = parse_int32(v); }},
    {"media", option_kind::text, [](app& a, const char* v) { a.settings.media = v; }},
    {"filename", option_kind::text, [](app& a, const char* v) { a.settings.file_name = v; }},
    {"src", option_kind::text, [](app& a, const char* v) { a.settings.source = v; }},
    {"set-device-info", option_kind::flag, [](app& a, const char*) { a.settings.set_device_info = true; }},
    {"keep-file", option_kind::flag, [](app& a, const char*) { a.settings.keep_file = true; }},
    {"preflight", option_kind::flag, [](app& a, const char*) { a.settings.preflight = true; }},
    {"native-id", option_kind::number,
     [](app& a, const char* v) { a.settings.native_job_id = parse_int32(v); }},
    {"id", option_kind::number,
     [](app& a, const char* v) {
         // The id is the one 64-bit option, so it is clamped to the int64 range instead of the
         // int32 range used by the other numbers.
         a.settings.id = parse_number(v, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max());
         RV_LOG(rivlet::log::info, "id = %lld", static_cast<long long>(a.settings.id));
     }},
};

// Among the tasks, only discover_printers and killall read a value after their name.
enum class task_kind { discover_printers, print_file, cancel_job, killall, ping, pong };

struct task_entry {
    const char* name;
    task_kind kind;
};

const task_entry task_table[] = {
    {"discover-printers", task_kind::discover_printers},
    {"print-file", task_kind::print_file},
    {"cancel-job", task_kind::cancel_job},
    {"killall", task_kind::killall},
    {"ping", task_kind::ping},
    {"pong", task_kind::pong},
};

// Only A to Z change.
std::string lower_case(const char* text) {
    // The text is copied, so argv itself stays as given.
    std::string copy = text;
    for (char& c : copy)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return copy;
}

// "--name" and "/name" are the two forms of every option.
bool names(const std::string& argument, const char* name) {
    // rfind with position 0 is a prefix test; callers pass already lower-cased text, so "/DEST"
    // and "--Dest" both match "dest", while a single dash such as "-dest" matches nothing.
    if (argument.rfind("--", 0) == 0)
        return argument.compare(2, std::string::npos, name) == 0;
    if (argument.rfind("/", 0) == 0)
        return argument.compare(1, std::string::npos, name) == 0;
    return false;
}

// The password must not stay readable in /proc/PID/cmdline for the life of the process.
void wipe(char* argument) {
    volatile char* byte = argument;
    while (*byte != '\0')
        *byte++ = '\0';
}

} // namespace

// Printed to standard output for help, with exit code 0, and to standard error for a bad command
// line, with usage_exit_code.
const char* const app::usage_text =
    "usage: Tavrel [TASK] [OPTION VALUE]...\n"
    "Without arguments: the settings window. TavrelService starts the tasks; each option also as /name,\n"
    "any case.\n"
    "\n"
    "Tasks:\n"
    "  --print-file          deliver --filename (--format) to --dest: empty keeps it in its folder, \" \"\n"
    "                        opens it with its default program, a program's path opens it with that\n"
    "                        program, anything else names a CUPS queue\n"
    "  --cancel-job          delete CUPS job --native-id N of queue --dest\n"
    "  --discover-printers N compare the service's printers with the CUPS queues (1), the user's printer\n"
    "                        connections (2) or both (3)\n"
    "  --ping                log in as --username U --password P and have the service run --pong as U\n"
    "  --pong                answer a ping\n"
    "\n"
    "Print options: --name, --src, --id, --copies, --duplex, --orientation, --bpp, --media-tag, --media,\n"
    "--first-page, --last-page, --fit-to-page, --set-device-info, --keep-file, --preflight.\n"
    "  -h, --help            show this text\n"
    "\n"
    "The log goes to syslog (ident \"Tavrel\") and to standard error; TAVREL_LOG_LEVEL sets its level.\n"
    "Exit codes: 0 when a task ran (whatever became of it), 2 a bad command line, 168 no start.\n";

// The check starts at index 1, so the program path is skipped here, unlike in read_options; it
// only accepts or rejects the command line and sets nothing.
app::command_line_verdict app::judge_command_line(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // Lower-casing first makes option and task names match in any case.
        const std::string argument = lower_case(argv[i]);
        if (argument == "-h" || argument == "--help" || argument == "/help" || argument == "/?")
            return command_line_verdict::help;
        bool known = false;
        bool takes_value = false;
        for (const option_entry& entry : option_table)
            if (names(argument, entry.name)) {
                known = true;
                takes_value = entry.kind != option_kind::flag;
            }
        for (const task_entry& entry : task_table)
            if (names(argument, entry.name)) {
                known = true;
                // A task name also counts as known; no name appears in both tables, so at most one
                // of the two loops sets takes_value.
                takes_value = entry.kind == task_kind::discover_printers || entry.kind == task_kind::killall;
            }
        // An unknown word, or a value-taking name as the last argument (for example a lone
        // "--dest"), rejects the whole command line.
        if (!known || (takes_value && i + 1 >= argc))
            return command_line_verdict::bad;
        // A value is taken whole, whatever it looks like.
        if (takes_value)
            ++i;
    }
    return command_line_verdict::run;
}

std::int64_t parse_number(const char* text, std::int64_t lowest, std::int64_t highest) {
    if (text == nullptr)
        return 0;
    // The cast to unsigned char keeps std::isspace defined for bytes above 127.
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    // At most one sign is read; "+-5" stops at the '-' and gives 0.
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    std::int64_t result = 0;
    // Digits are read until the first non-digit, so "12px" gives 12 and an empty string gives 0.
    for (; *text >= '0' && *text <= '9'; ++text) {
        const int digit = *text - '0';
        if (!negative) {
            // The bound is checked before multiplying, so the result never overflows: with int32
            // limits, "2147483648" reaches 214748364, then (2147483647 - 8) / 10 = 214748363 is
            // smaller, so highest is returned.
            if (result > (highest - digit) / 10)
                return highest;
            result = result * 10 + digit;
        } else {
            // Negative numbers build downward so that lowest, whose magnitude is one larger, is
            // reachable: "-2147483648" passes because (-2147483648 + 8) / 10 = -214748364 equals
            // the result, while a final 9 gives -214748363 and clamps to lowest.
            if (result < (lowest + digit) / 10)
                return lowest;
            result = result * 10 - digit;
        }
    }
    return result;
}

std::int32_t parse_int32(const char* text) {
    // Clamping to the int32 range first keeps the narrowing cast from wrapping around.
    return static_cast<std::int32_t>(parse_number(text, std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()));
}

int app::main(int argc, char** argv, task_factory make_settings) {
    // Before the log is set up: a wrong command line must leave no trace (the log writes its registry
    // key).
    switch (judge_command_line(argc, argv)) {
    case command_line_verdict::help:
        std::fputs(usage_text, stdout);
        return 0;
    case command_line_verdict::bad:
        // A rejected command line exits here, before the log is initialised.
        std::fputs(usage_text, stderr);
        return usage_exit_code;
    case command_line_verdict::run:
        break;
    }
    rivlet::init_log("Tavrel");
    const char* level = std::getenv(level_variable);
    // An unset variable gives the info level; a non-numeric value parses as 0.
    rivlet::log::set_level(level != nullptr ? parse_int32(level) : rivlet::log::info);

    // The service checks a job user's password and starts the task as that user: credentials in the
    // environment are left over from elsewhere, and no program a task starts may inherit them.
    if (std::getenv(user_variable) != nullptr && std::getenv(password_variable) != nullptr) {
        RV_LOG(rivlet::log::warning, "ignoring %s and %s: tasks run as their job user already", user_variable,
               password_variable);
        ::unsetenv(user_variable);
        ::unsetenv(password_variable);
    }
    // A peer that goes away mid-send must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The local reference keeps the app alive for as long as main runs.
    const smart_ref<app> application = rivlet::make_ref<app>(argc, argv, make_settings);
    // The settings window makes its own connections (and logs in on each); a second attempt on the
    // same client would bring its pages and subscriptions twice.
    if (application->task()->exit_on_disconnect())
        application->connect();
    application->task()->run();
    // -1 is returned only if run comes back; app::exit ends the process with its own code.
    return -1;
}

app::app(int argc, char** argv, task_factory make_settings) {
    the_app = this;
    // The database is held in memory only, so nothing stored in it outlives the process.
    const std::u16string memory = u":memory:";
    if (!rivlet::database::manager::create(memory)) {
        RV_LOG(rivlet::log::error, "unable to create database");
        std::fflush(nullptr);
        std::exit(startup_failure);
    }
    // All three tables must exist before any model object is built from service notifications; a
    // failure on any one of them exits with startup_failure.
    if (!nomspace::create_table() || !service::create_table() || !printer::job::create_table()) {
        RV_LOG(rivlet::log::error, "unable to create database");
        std::fflush(nullptr);
        std::exit(startup_failure);
    }

    // The guard keeps a negative argc from turning into a huge size; the flags mark value
    // arguments so that select_task skips them.
    std::vector<bool> taken(static_cast<std::size_t>(argc > 0 ? argc : 0), false);
    read_options(argc, argv, taken);
    select_task(argc, argv, taken, make_settings);
    // With no task, the process ends here, before a service stub is even created.
    if (!m_task)
        exit();

    m_daemon = rivlet::make_ref<daemon_stub>();
    // Only signal number 9 ends the process; every other number is just logged.
    m_daemon->set_signal_handler([this](int number) {
        RV_LOG(rivlet::log::debug, "received signal %d", number);
        if (number == 9)
            exit();
    });
    // The task hears of the loss first, then reconnect decides whether to retry or to exit.
    m_daemon->on_close([this] {
        RV_LOG(rivlet::log::error, "lost connection to service");
        if (m_task)
            m_task->did_disconnect();
        reconnect();
    });
}

app::~app() {
    if (the_app == this)
        the_app = nullptr;
}

app* app::instance() {
    return the_app;
}

// Every argument is examined, the program path too; a value option takes the next argument whole and
// marks it taken, so that no value is ever read as an option or a task.
void app::read_options(int argc, char** argv, std::vector<bool>& taken) {
    for (int i = 0; i < argc; ++i) {
        if (taken[static_cast<std::size_t>(i)])
            continue;
        const std::string argument = lower_case(argv[i]);
        for (const option_entry& entry : option_table) {
            if (!names(argument, entry.name))
                continue;
            if (entry.kind == option_kind::flag) {
                entry.apply(*this, nullptr);
                break;
            }
            if (i + 1 >= argc)
                break; // no value: the field keeps its value
            ++i;
            taken[static_cast<std::size_t>(i)] = true;
            entry.apply(*this, argv[i]);
            // Only the password is wiped, and only after apply has used it.
            if (std::strcmp(entry.name, "password") == 0)
                wipe(argv[i]);
            break;
        }
    }
}

void app::select_task(int argc, char** argv, const std::vector<bool>& taken, task_factory make_settings) {
    // With no arguments the settings window is made by the factory; without a factory m_task stays
    // null and the constructor exits.
    if (argc <= 1) {
        if (make_settings != nullptr)
            m_task = make_settings();
        RV_LOG(rivlet::log::debug, "selected task '%s'", m_task ? "settings" : "none");
        return;
    }
    const char* selected = "none";
    for (int i = 0; i < argc; ++i) {
        if (taken[static_cast<std::size_t>(i)])
            continue;
        const std::string argument = lower_case(argv[i]);
        for (const task_entry& entry : task_table) {
            if (!names(argument, entry.name))
                continue;
            switch (entry.kind) {
            case task_kind::discover_printers:
                if (i + 1 < argc) {
                    // The value was not marked taken by read_options, so it is consumed here by
                    // advancing i.
                    const std::int32_t mask = parse_int32(argv[++i]);
                    m_task = discover_printers_win32::create(mask);
                    selected = entry.name;
                }
                break;
            case task_kind::print_file:
                // Options were all read before this, so "--print-file --format X" and "--format X
                // --print-file" both pass the format; if create returns null the task stays unset.
                m_task = print_file::create(settings.format);
                selected = m_task ? entry.name : "none";
                break;
            case task_kind::cancel_job:
                m_task = cancel_job_win32::create();
                selected = entry.name;
                break;
            case task_kind::killall:
                // Its number is skipped; the option itself does nothing more.
                if (i + 1 < argc)
                    ++i;
                break;
            case task_kind::ping:
                m_task = ping::create();
                selected = entry.name;
                break;
            case task_kind::pong:
                m_task = pong::create();
                selected = entry.name;
                break;
            }
            // Each later task name replaces m_task, so "--ping --pong" runs pong; killall leaves
            // any earlier choice unchanged.
            break;
        }
    }
    // The whole dump is skipped unless the level is debug or higher, and the password is left out
    // of it.
    if (rivlet::get_log_level() >= rivlet::log::debug) {
        RV_LOG(rivlet::log::debug, "selected task '%s'", m_task ? selected : "none");
        RV_LOG(rivlet::log::debug,
               "options: dest='%s' name='%s' format='%s' filename='%s' src='%s' media='%s' first-page=%d "
               "last-page=%d orientation=%d duplex=%d copies=%d bpp=%d media-tag=%d id=%lld fit-to-page=%d "
               "set-device-info=%d keep-file=%d preflight=%d native-id=%d username='%s'",
               settings.destination.c_str(), settings.name.c_str(), settings.format.c_str(),
               settings.file_name.c_str(), settings.source.c_str(), settings.media.c_str(),
               settings.first_page, settings.last_page, settings.orientation, settings.duplex,
               settings.copies, settings.bits_per_pixel, settings.media_tag,
               static_cast<long long>(settings.id), settings.fit_to_page, settings.set_device_info,
               settings.keep_file, settings.preflight, settings.native_job_id, user_name.c_str());
    }
}

void app::connect() {
    // The captured reference keeps the app alive until the connect callback has run.
    const smart_ref<app> self(this);
    m_daemon->connect(m_task->service_uri(), [self](rivlet::status result) {
        // Any non-zero status counts as a failure and goes to reconnect, which either exits or
        // schedules another try.
        if (result != 0) {
            RV_LOG(rivlet::log::error, "unable to connect to service");
            self->reconnect();
            return;
        }
        // m_task is non-null here, since the constructor exits when no task is selected.
        self->m_task->did_connect();
    });
}

void app::reconnect() {
    // exit does not return, so only tasks that survive a disconnect reach the retry below.
    if (!m_task || m_task->exit_on_disconnect())
        exit();
    const smart_ref<app> self(this);
    // The callback argument is ignored; each retry calls connect again, which reschedules itself
    // after another failure.
    rivlet::runloop::instance()->dispatch_after(reconnect_interval_ms, [self](void*) { self->connect(); });
}

void app::exit(int code) {
    // The task's destructor runs here (a print task cleans up behind itself).
    m_task = nullptr;
    std::fflush(nullptr);
    std::exit(code);
}

} // namespace tavrel
