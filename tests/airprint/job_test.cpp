// Tests of a job's IPP attributes: the static set from its row, the state, reasons and times of every
// job state, requested sets, the client's host in URIs, libcups' validation of each answer, and lists
// written straight into bytes exactly as libcups writes them.
#include "airprint/ipp_bytes.h"
#include "airprint/printer_fixtures.h"

#include "request.h"

#include "Rivlet/RVLog.h"

#include <cups/cups.h>

namespace {

using namespace tavrel_test;

// Fixture over the printer rows: each test uses the eight_bit row and an airprint::printer made
// from its oid, which the jobs below take as their owner.
class JobAttributes : public PrinterRows {
protected:
    void SetUp() override {
        PrinterRows::SetUp();
        row = eight_bit();
        owner = make_ref<airprint::printer>(row->oid);
    }

    // Saves and returns a job row of fixed values, so expected texts can name them: 1700000000 at
    // creation, 1700000050 at processing, 1700000100 at the end. With with_media the row takes the
    // fourth default medium; without it the row has no medium and answers leave media-col out.
    // EXPECT_TRUE is used on the save because gtest's ASSERT macros only work in functions that
    // return void.
    smart_ref<tavrel::printer::job> saved_job(std::int32_t state, bool with_media) {
        const smart_ref<tavrel::printer::job> made = make_ref<tavrel::printer::job>();
        made->set_printer_id(row->oid);
        made->set_name("Quarterly report.pdf");
        made->set_username("alice");
        made->set_format("application/pdf");
        made->set_copies(2);
        made->set_print_quality(5);
        if (with_media)
            made->set_media(media::defaults()[3]);
        made->set_start_time(1700000000);
        // As the print task's reports leave a job: begun past pending, ended in a final state.
        if (state >= tavrel::processing && state <= tavrel::completed)
            made->set_processing_time(1700000050);
        // Only final states get an end time; the cases below expect it for canceled, aborted and
        // completed.
        if (tavrel::is_final_state(state))
            made->set_end_time(1700000100);
        made->set_state(state);
        EXPECT_TRUE(made->save(true));
        return made;
    }

    smart_ref<tavrel::printer> row;
    smart_ref<airprint::printer> owner;
};

TEST_F(JobAttributes, StaticSetFromTheRowInOrder) {
    // A processing job with a medium, so the static set has every attribute it can hold, media-col
    // included.
    const smart_ref<tavrel::printer::job> stored = saved_job(tavrel::processing, true);
    const smart_ref<airprint::job> made = make_ref<airprint::job>(stored->oid, owner);
    // setup_attributes builds the static set from the row; AGoneRowBuildsNothing shows that it
    // fails once the row is gone.
    ASSERT_TRUE(made->setup_attributes());
    const std::string printer_uri = owner->printer_uri();
    std::vector<std::string> got;
    // The static set is walked in the order it was built; every attribute must sit in the job
    // group.
    for (ipp_attribute_t* attribute = ippFirstAttribute(made->attributes); attribute != nullptr;
         attribute = ippNextAttribute(made->attributes)) {
        EXPECT_EQ(ippGetGroupTag(attribute), IPP_TAG_JOB);
        got.push_back(attribute_text(attribute));
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "copies integer 2",
                       "document-format mimeMediaType application/pdf",
                       "job-id integer " + std::to_string(stored->oid),
                       "job-name nameWithoutLanguage Quarterly report.pdf",
                       "job-originating-user-name nameWithoutLanguage alice",
                       "job-printer-uri uri " + printer_uri,
                       "job-uri uri " + printer_uri + "/" + std::to_string(stored->oid),
                       "print-quality enum 5",
                       "media-col collection {media-size={x-dimension=21000 y-dimension=29700} "
                       "media-bottom-margin=635 media-left-margin=635 media-right-margin=635 "
                       "media-top-margin=635}",
                       "time-at-creation integer 1700000000",
                   }));

    // A medium's own first margin set, each side in its place.
    const smart_ref<tavrel::printer::job> bordered = saved_job(tavrel::pending, true);
    // A new medium built from the fourth default, so that its margins can be set here.
    const smart_ref<media> with_margins = make_ref<media>(*media::defaults()[3]);
    // Of the two margin sets only the first is answered: per the expected text below, 100, 200,
    // 300 and 400 come back as left, top, right and bottom.
    with_margins->margins = {{100, 200, 300, 400}, {0, 0, 0, 0}};
    bordered->set_media(with_margins);
    bordered->set_margins(tavrel::printer::job::margins_for(with_margins));
    ASSERT_TRUE(bordered->save(true));
    const smart_ref<airprint::job> answered = make_ref<airprint::job>(bordered->oid, owner);
    ASSERT_TRUE(answered->setup_attributes());
    EXPECT_EQ(find_text(answered->attributes, "media-col"),
              "{media-size={x-dimension=21000 y-dimension=29700} media-bottom-margin=400 "
              "media-left-margin=100 media-right-margin=300 media-top-margin=200}");

    // A job saved without a medium answers no media-col, and printer() gives back the owner it was
    // made with.
    const smart_ref<airprint::job> bare =
        make_ref<airprint::job>(saved_job(tavrel::pending, false)->oid, owner);
    ASSERT_TRUE(bare->setup_attributes());
    EXPECT_EQ(ippFindAttribute(bare->attributes, "media-col", IPP_TAG_ZERO), nullptr);
    EXPECT_EQ(bare->printer(), owner);
}

TEST_F(JobAttributes, EveryStateHasItsStateReasonsAndTimes) {
    // One row per state: the expected job-state and job-state-reasons texts, and the completed and
    // processing times as texts. The raw values 7 and -1 stand outside the named states: job-state
    // is absent, the reason is none and neither time is set.
    const struct {
        std::int32_t state;
        const char* job_state;
        const char* reasons;
        const char* completed; // the value text, or "no-value"
        const char* processing;
    } cases[] = {
        {tavrel::pending, "3", "none", "no-value", "no-value"},
        {tavrel::pending_held, "4", "none", "no-value", "no-value"},
        {tavrel::processing, "5", "job-printing", "no-value", "1700000050"},
        {tavrel::processing_stopped, "6", "job-stopped", "no-value", "1700000050"},
        {tavrel::canceled, "7", "job-canceled-by-user", "1700000100", "1700000050"},
        {tavrel::aborted, "8", "aborted-by-system", "1700000100", "1700000050"},
        {tavrel::completed, "9", "job-completed-successfully", "1700000100", "1700000050"},
        {7, "(absent)", "none", "no-value", "no-value"},
        {-1, "(absent)", "none", "no-value", "no-value"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.state);
        const smart_ref<airprint::job> made =
            make_ref<airprint::job>(saved_job(entry.state, true)->oid, owner);
        ASSERT_TRUE(made->setup_attributes());
        ipp_message reply;
        // A null requested set asks for every attribute, static and dynamic.
        made->add_attributes(nullptr, reply.message);
        EXPECT_EQ(find_text(reply.message, "job-state"), entry.job_state);
        EXPECT_EQ(find_text(reply.message, "job-state-reasons"), entry.reasons);
        EXPECT_EQ(find_text(reply.message, "time-at-completed"), entry.completed);
        EXPECT_EQ(find_text(reply.message, "time-at-processing"), entry.processing);
        // The same times as dates; the creation's always.
        for (const auto& [date, seconds] : {std::make_pair("date-time-at-completed", entry.completed),
                                            std::make_pair("date-time-at-processing", entry.processing),
                                            std::make_pair("date-time-at-creation", "1700000000")}) {
            ipp_attribute_t* attribute = ippFindAttribute(reply.message, date, IPP_TAG_ZERO);
            ASSERT_NE(attribute, nullptr) << date;
            // no-value marks a time the row lacks: its date attribute must still be present, with
            // the no-value tag.
            if (std::string(seconds) == "no-value") {
                EXPECT_EQ(ippGetValueTag(attribute), IPP_TAG_NOVALUE) << date;
                continue;
            }
            ASSERT_EQ(ippGetValueTag(attribute), IPP_TAG_DATE) << date;
            // A date that is present converts back to the same seconds as the row's time.
            EXPECT_EQ(ippDateToTime(ippGetDate(attribute, 0)), std::stoll(seconds)) << date;
        }
        ipp_attribute_t* up_time = ippFindAttribute(reply.message, "job-printer-up-time", IPP_TAG_INTEGER);
        ASSERT_NE(up_time, nullptr);
        EXPECT_GT(ippGetInteger(up_time, 0), 0);

        // The dynamic attributes follow the static ones; dropping as many names as the static set
        // holds leaves only them, in their order.
        std::vector<std::string> dynamic = names_of(reply.message);
        dynamic.erase(dynamic.begin(),
                      dynamic.begin() + static_cast<long>(names_of(made->attributes).size()));
        std::vector<std::string> expected = {"job-printer-up-time",     "job-state",
                                             "job-state-reasons",       "time-at-completed",
                                             "date-time-at-completed",  "time-at-processing",
                                             "date-time-at-processing", "date-time-at-creation"};
        // Index 1 is job-state: a state it cannot be given for answers the rest unchanged and in
        // the same order.
        if (std::string(entry.job_state) == "(absent)")
            expected.erase(expected.begin() + 1);
        EXPECT_EQ(dynamic, expected);
        // libcups must accept the whole answer; on failure its last error string says why.
        EXPECT_TRUE(ippValidateAttributes(reply.message)) << cupsLastErrorString();
    }
}

TEST_F(JobAttributes, ARequestedSetGivesOnlyTheNamedAttributesInTheirOrder) {
    const smart_ref<airprint::job> made =
        make_ref<airprint::job>(saved_job(tavrel::completed, true)->oid, owner);
    ASSERT_TRUE(made->setup_attributes());
    const struct {
        std::vector<std::string> requested;
        std::vector<std::string> answered;
    } cases[] = {
        {{"job-state"}, {"job-state"}},
        {{"job-id", "job-state", "job-state-reasons", "job-uri"},
         {"job-id", "job-uri", "job-state", "job-state-reasons"}},
        {{"media-col", "time-at-completed"}, {"media-col", "time-at-completed"}},
    };
    for (const auto& entry : cases) {
        requested_set requested(entry.requested);
        ipp_message reply;
        // The answer keeps the job's own order, not the order asked: the second case asks job-id,
        // job-state, job-state-reasons, job-uri and gets job-uri second.
        made->add_attributes(requested.array, reply.message);
        EXPECT_EQ(names_of(reply.message), entry.answered) << entry.requested.front();
    }
}

TEST_F(JobAttributes, AnswersOwnTheirValuesAndCarryTheClientsHost) {
    const smart_ref<tavrel::printer::job> stored = saved_job(tavrel::pending, true);
    ipp_message reply;
    {
        const smart_ref<airprint::job> made = make_ref<airprint::job>(stored->oid, owner);
        ASSERT_TRUE(made->setup_attributes());
        made->add_attributes(nullptr, reply.message, "10.0.0.8");
    }
    // The job is gone; its answer still holds deep copies.
    const std::string path = owner->resource_path();
    EXPECT_EQ(find_text(reply.message, "job-printer-uri"), "ipp://10.0.0.8:9631" + path);
    EXPECT_EQ(find_text(reply.message, "job-uri"),
              "ipp://10.0.0.8:9631" + path + "/" + std::to_string(stored->oid));
    EXPECT_EQ(find_text(reply.message, "job-name"), "Quarterly report.pdf");
    EXPECT_TRUE(ippValidateAttributes(reply.message)) << cupsLastErrorString();
}

TEST_F(JobAttributes, AGoneRowBuildsNothing) {
    const smart_ref<tavrel::printer::job> stored = saved_job(tavrel::pending, true);
    const smart_ref<airprint::job> made = make_ref<airprint::job>(stored->oid, owner);
    // The row is removed after the job is made but before it reads the row.
    stored->remove();
    EXPECT_FALSE(made->setup_attributes());
    ipp_message reply;
    made->add_attributes(nullptr, reply.message);
    // A job whose setup failed adds nothing, even when every attribute is asked for.
    EXPECT_EQ(ippFirstAttribute(reply.message), nullptr);
}

// Each job-printer-up-time value of written takes the value at the same place in logged: the clock may
// have moved on between the two answers.
void take_up_times(std::string& written, const std::string& logged) {
    // The attribute's name with the two-byte length fields IPP puts around it; the explicit length
    // of 23 is needed because the embedded zero bytes would end a C string early. The four bytes
    // after it are the up-time value.
    const std::string name = std::string("\x00\x13job-printer-up-time\x00\x04", 23);
    // Offsets are found in logged and applied to written, which relies on the two answers having
    // the same layout; the bound keeps the replacement inside written.
    for (std::size_t at = logged.find(name); at != std::string::npos; at = logged.find(name, at + 1))
        if (at + name.size() + 4 <= written.size())
            written.replace(at + name.size(), 4, logged, at + name.size(), 4);
}

// A job of every state, with and without a medium, one under a name that needs mending, and one of no
// user: each written group is the bytes libcups writes for the message add_attributes fills.
TEST_F(JobAttributes, WrittenGroupsAreTheBytesOfTheBuiltMessage) {
    std::vector<smart_ref<tavrel::printer::job>> stored;
    for (const std::int32_t state :
         {tavrel::pending, tavrel::pending_held, tavrel::processing, tavrel::processing_stopped,
          tavrel::canceled, tavrel::aborted, tavrel::completed})
        for (const bool with_media : {true, false})
            stored.push_back(saved_job(state, with_media));
    const smart_ref<tavrel::printer::job> odd = saved_job(tavrel::completed, true);
    // A tab, two bytes that are not valid UTF-8 and over 300 characters make a name that needs
    // mending; the empty user name covers a job of no user.
    odd->set_name(std::string("tab\there \xff\xfe and ") + std::string(300, 'x'));
    odd->set_username("");
    ASSERT_TRUE(odd->save(true));
    stored.push_back(odd);

    const std::vector<std::vector<std::string>> requested_sets = {
        {},
        {"all"},
        {"job-state"},
        {"media-col", "date-time-at-completed", "job-printer-up-time", "time-at-processing"},
        {"job-name", "job-uri", "document-format"},
        {"no-such-attribute"},
    };
    // No host, a dotted address and a bracketed IPv6 literal, each put into the URIs.
    const std::string hosts[] = {"", "10.0.0.8", "[2001:db8::7]"};
    for (const smart_ref<tavrel::printer::job>& row : stored) {
        // Each job is answered twice, once after withhold_private, across every requested set and
        // host.
        for (const bool withheld : {false, true}) {
            for (const auto& names : requested_sets) {
                for (const std::string& host : hosts) {
                    SCOPED_TRACE("job " + std::to_string(row->oid) + (withheld ? " withheld " : " ") +
                                 (names.empty() ? "(none named)" : names.front()) + " " + host);
                    std::unique_ptr<requested_set> requested;
                    if (!names.empty())
                        requested = std::make_unique<requested_set>(names);
                    // No names gives a null array, which asks for every attribute, as
                    // add_attributes takes it.
                    cups_array_t* array = requested ? requested->array : nullptr;
                    const smart_ref<airprint::job> made = make_ref<airprint::job>(row, owner);
                    if (withheld)
                        made->withhold_private();
                    ASSERT_TRUE(made->setup_attributes());
                    ipp_message built;
                    made->add_attributes(array, built.message, host);
                    const std::string expected = serialised(built.message);
                    // An IPP message has at least eight header bytes and the end tag.
                    ASSERT_GE(expected.size(), 9u);
                    ipp_attribute_t* up =
                        ippFindAttribute(built.message, "job-printer-up-time", IPP_TAG_INTEGER);
                    // written starts with the built message's eight header bytes; write_attributes
                    // appends only the groups after them.
                    std::string written(expected, 0, 8);
                    // The up time written is the built message's own, so the clock cannot make the
                    // two differ; 0 when the requested set left it out.
                    ASSERT_TRUE(made->write_attributes(array, host, up ? ippGetInteger(up, 0) : 0, written));
                    // The end tag is added here, as write_attributes does not write it.
                    written.push_back(static_cast<char>(IPP_TAG_END));
                    EXPECT_EQ(written, expected);
                }
            }
        }
    }

    // A value too long to write leaves out as it was: the message answers instead.
    const smart_ref<tavrel::printer::job> long_format = saved_job(tavrel::pending, false);
    // A format longer than max_value by the length of its prefix.
    long_format->set_format("application/" + std::string(airprint::wire::max_value, 'x'));
    ASSERT_TRUE(long_format->save(true));
    std::string out = "kept";
    // write_attributes fails and leaves out untouched, so the caller can answer with the message
    // instead.
    EXPECT_FALSE(make_ref<airprint::job>(long_format, owner)->write_attributes(nullptr, "", 0, out));
    EXPECT_EQ(out, "kept");
}

// A Get-Jobs request that answers as soon as its message is parsed.
class jobs_query : public airprint::request {
public:
    using airprint::request::request;
    // get_jobs answers from the parsed message and the printer set on the request.
    void process_ipp(const respond_function& respond) override { get_jobs(respond); }
};

// Get-Jobs writes its list straight into bytes, except at debug level, where the message is built and
// logged: both answers are the same bytes, separators and withheld jobs included.
TEST_F(JobAttributes, GetJobsAnswersTheSameBytesAsTheLoggedMessage) {
    // A second printer, secure, whose jobs the comment above calls withheld; both printers are
    // answered below.
    const smart_ref<tavrel::printer> secure_row = colour_duplex_secure();
    const smart_ref<airprint::printer> secure_owner = make_ref<airprint::printer>(secure_row->oid);
    for (const std::int32_t state :
         {tavrel::pending, tavrel::processing, tavrel::completed, tavrel::canceled})
        for (const bool with_media : {true, false})
            saved_job(state, with_media);
    // Two jobs moved onto the secure printer, so its answers list them and the first printer's do
    // not.
    for (const std::int32_t state : {tavrel::pending, tavrel::completed}) {
        const smart_ref<tavrel::printer::job> hidden = saved_job(state, true);
        hidden->set_printer_id(secure_row->oid);
        ASSERT_TRUE(hidden->save(true));
    }
    const struct {
        const char* which;
        int limit;
        std::vector<const char*> requested;
        const char* host;
    } cases[] = {
        {"all", 0, {"all"}, "127.0.0.1:9631"},
        {nullptr, 0, {}, ""},
        {"completed", 1, {"job-state", "media-col", "date-time-at-creation"}, "[2001:db8::7]:9631"},
        {"all", 0, {"no-such-attribute"}, "office-printer.local"},
        {"not-completed", 0, {"job-id", "job-printer-up-time"}, ""},
    };
    // Builds a Get-Jobs request with request id 7 and the case's which-jobs, limit and requested
    // attributes, each only when given, and answers it for target at log_level.
    const auto answer = [&](const smart_ref<airprint::printer>& target, const auto& entry, int log_level) {
        ipp_t* message = ippNewRequest(IPP_OP_GET_JOBS);
        ippSetRequestId(message, 7);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     "ipp://x:9631/printer/x");
        if (entry.which != nullptr)
            ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, entry.which);
        if (entry.limit > 0)
            ippAddInteger(message, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", entry.limit);
        if (!entry.requested.empty())
            ippAddStrings(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                          static_cast<int>(entry.requested.size()), nullptr, entry.requested.data());
        const std::string bytes = serialised(message);
        ippDelete(message);
        const auto query =
            make_ref<jobs_query>(3, 1, 1, make_ref<rivlet::uri>("/printer/x"), nullptr, nullptr);
        query->host = entry.host;
        query->printer = target;
        return answer_at_level(query, bytes, log_level);
    };
    for (const smart_ref<airprint::printer>& target : {owner, secure_owner}) {
        for (const auto& entry : cases) {
            SCOPED_TRACE(std::string(entry.which != nullptr ? entry.which : "default") + " " + entry.host +
                         (target == owner ? "" : " secure"));
            // Debug level builds and logs the message; info level writes the list straight into
            // bytes.
            const std::string logged = answer(target, entry, rivlet::log::debug);
            std::string written = answer(target, entry, rivlet::log::info);
            ASSERT_GT(logged.size(), 8u);
            // Up times may differ only by the clock, so written takes logged's values before the
            // two are compared.
            take_up_times(written, logged);
            EXPECT_EQ(written, logged);
            // The written bytes must also parse back to a message whose status is OK.
            ipp_t* const parsed_answer = parsed(written);
            ASSERT_NE(parsed_answer, nullptr);
            EXPECT_EQ(ippGetStatusCode(parsed_answer), IPP_STATUS_OK);
            ippDelete(parsed_answer);
        }
    }
}

} // namespace
