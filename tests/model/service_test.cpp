// Tests of services and printers: their JSON, how discovery's values merge into a stored printer,
// the lookups by oid and uuid, cursors over rows that cannot be read, and the state reasons.
#include "model/model_fixture.h"

#include "Rivlet/RVJSON.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"

#include <gtest/gtest.h>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using rivlet::json::value;
using tavrel::printer;
using tavrel_test::ModelDatabase;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Returns the parsed value, dereferencing once on the assumption that the text parses.
smart_ref<value> parse(const std::string& text) {
    return *value::parse(text);
}

// Goes from JSON to a generic service and then to a printer. The tests assert the result before
// using it.
smart_ref<printer> printer_from(const std::string& text) {
    return printer::from_service(tavrel::service::from_json(*parse(text)));
}

// Each new printer draws its own uuid, so two printers built in a row differ. The uuid is then
// fixed to "U" so the JSON, with its keys in sorted order and no media key, can be compared
// exactly.
TEST(Printer, NewPrinterDefaults) {
    printer made;
    EXPECT_EQ(made.klass, "_ipp._tcp");
    EXPECT_FALSE(made.uuid.empty());
    EXPECT_NE(made.uuid, printer().uuid);
    EXPECT_EQ(made.oid, 0);
    EXPECT_FALSE(made.dirty);
    made.uuid = "U";
    EXPECT_EQ(made.as_json()->to_string(),
              R"({"___attrs":null,"auto-enable":true,"bpp":8,"copy":1,"directory":"","display-name":"",)"
              R"("duplex":false,"hardware_flags":0,"klass":"_ipp._tcp","landscape":false,"last-updated":0,)"
              R"("location":"","make":"","model":"","name":"","oid":0,"persistent":false,"reasons":0,)"
              R"("secure":false,"state":3,"type":1,"uuid":"U","visible":true})");
}

// Every member is set away from its default, including a name with a quote and a slash that JSON
// must escape, so the byte-for-byte comparison covers each member.
TEST(Printer, JsonRoundTripKeepsEveryMember) {
    printer made;
    made["virtual"] = "2";
    made.oid = 12;
    made.name = "HP \"LaserJet\"/2";
    made.display_name = "Lobby";
    made.secure = true;
    made.visible = false;
    made.auto_enable = false;
    made.type = printer::network_printer;
    made.location = "2nd floor";
    made.make = "HP";
    made.model = "LJ";
    made.hardware_flags = printer::colour_capable;
    made.bpp = 24;
    made.landscape = true;
    made.duplex = true;
    made.copy = 99;
    // Entry 3 of the defaults is put first. default_media gives the first entry of the list, which
    // reads back as A4.
    made.media_sizes = {printer::media::defaults()[3], printer::media::defaults()[0]};
    made.directory = "/srv/out";
    made.state = printer::state_stopped;
    made.reasons = 0x1800;
    made.persistent = true;
    made.last_updated = 1LL << 40;

    const std::string text = made.as_json()->to_string();
    const smart_ref<printer> read = printer_from(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->as_json()->to_string(), text);
    EXPECT_EQ(read->oid, 12);
    EXPECT_EQ(read->copy, 99);
    // The colour flag is stored and read back as the number 4.
    EXPECT_EQ(read->hardware_flags, 4);
    // virtual_kind reads the "virtual" attribute text as a number.
    EXPECT_EQ(read->virtual_kind(), 2);
    ASSERT_EQ(read->media_sizes.size(), 2u);
    EXPECT_EQ(read->default_media()->display_name, "A4");
}

// Unlike a newly built printer, one read from JSON gets zero, empty or false for each missing
// member. "klass" is a number here and reads as an empty string.
TEST(Printer, MissingMembersReadAsZeroNotAsDefaults) {
    const smart_ref<printer> read = printer_from(R"({"name":"p","hardware_flags":511,"klass":5})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "p");
    EXPECT_EQ(read->klass, "");
    EXPECT_EQ(read->uuid, "");
    EXPECT_FALSE(read->visible);
    EXPECT_FALSE(read->auto_enable);
    EXPECT_EQ(read->type, 0);
    EXPECT_EQ(read->bpp, 0);
    EXPECT_EQ(read->copy, 0);
    EXPECT_EQ(read->state, printer::state_idle); // the one member that reads as its default
    // 511 is 0x1FF, and only its low 8 bits are kept, giving 0xFF.
    EXPECT_EQ(read->hardware_flags, 0xFF);       // the low 8 bits
    EXPECT_TRUE(read->media_sizes.empty());
    EXPECT_FALSE(read->default_media());
    EXPECT_FALSE(read->find_media(21000, 29700));
    // With no media the JSON leaves out the "media" key.
    EXPECT_EQ(read->as_json()->has_key("media"), false);
    EXPECT_EQ(read->virtual_kind(), 0);
    EXPECT_EQ(read->open_with(), "");
}

// Only 4 and 5 read as processing and stopped. 3 reads as idle, and so does every other value:
// missing, zero, negative or beyond 32 bits.
TEST(Printer, AStateClientsWouldRefuseReadsAsIdle) {
    const struct {
        const char* json;
        std::int32_t state;
    } cases[] = {
        {R"({"name":"p"})", printer::state_idle},         {R"({"state":0})", printer::state_idle},
        {R"({"state":2})", printer::state_idle},          {R"({"state":3})", printer::state_idle},
        {R"({"state":4})", printer::state_processing},    {R"({"state":5})", printer::state_stopped},
        {R"({"state":6})", printer::state_idle},          {R"({"state":-4})", printer::state_idle},
        {R"({"state":4294967300})", printer::state_idle},
    };
    for (const auto& entry : cases) {
        const smart_ref<printer> read = printer_from(entry.json);
        ASSERT_TRUE(read) << entry.json;
        EXPECT_EQ(read->state, entry.state) << entry.json;
    }
}

// rfc_uuid gives a uuid in standard text. Stored RFC text is returned as it is, the older
// four-group form is rebuilt from its bytes, and anything else becomes a name-based uuid.
TEST(Printer, RfcUuidKeepsTheStoredTextAndFormsOlderText) {
    const auto is_rfc_text = [](const std::string& text) {
        return rivlet::uuid::from_string(text) != nullptr;
    };
    printer made;
    // New printers get RFC 4122 text, which is given as stored, in either case.
    EXPECT_TRUE(is_rfc_text(made.uuid)) << made.uuid;
    EXPECT_EQ(made.rfc_uuid(), made.uuid);
    // Upper-case text is given back unchanged, not lowered.
    made.uuid = "6A1B9F0E-33C1-4D52-8E0F-5B7A2C9D4E10";
    EXPECT_EQ(made.rfc_uuid(), made.uuid);

    // The older text of four groups of eight digits: the same bytes.
    made.uuid = "3B5DD224-9BD5EE47-A8628BAE-56405545";
    // The older text is read as bytes in another order: the first group 3B5DD224 comes out as
    // 24d25d3b, and the second group 9BD5EE47 as d59b and 47ee. The stored text is left as it was.
    EXPECT_EQ(made.rfc_uuid(), "24d25d3b-d59b-47ee-a862-8bae56405545");
    EXPECT_EQ(made.uuid, "3B5DD224-9BD5EE47-A8628BAE-56405545");

    // Shortened groups cannot be read back to bytes: a name-based uuid, the same whatever the case,
    // and another for other text.
    made.uuid = "CC7C5C8-853FA249-8E31569C-D9E8BF";
    const std::string formed = made.rfc_uuid();
    EXPECT_TRUE(is_rfc_text(formed)) << formed;
    // Index 14 holds the version digit in the 8-4-4-4-12 form, and 5 marks a name-based uuid made
    // with SHA-1.
    EXPECT_EQ(formed[14], '5') << formed;
    made.uuid = "cc7c5c8-853fa249-8e31569c-d9e8bf";
    // Lower-case text of the same digits forms the same uuid, so the name is taken without regard
    // to case. Dropping one more digit gives another uuid.
    EXPECT_EQ(made.rfc_uuid(), formed);
    made.uuid = "CC7C5C8-853FA249-8E31569C-D9E8B";
    EXPECT_NE(made.rfc_uuid(), formed);
    made.uuid = "";
    // Even empty text forms a well-formed uuid.
    EXPECT_TRUE(is_rfc_text(made.rfc_uuid()));
}

// The list holds two equal A4 entries of their own. find_media matches width then height and
// returns the first match in list order, so it finds nothing with the two swapped.
TEST(Printer, MediaLookups) {
    printer made;
    auto first_a4 = make_ref<printer::media>(*printer::media::defaults()[3]);
    auto second_a4 = make_ref<printer::media>(*printer::media::defaults()[3]);
    made.media_sizes = {printer::media::defaults()[0], first_a4, second_a4};
    EXPECT_EQ(made.find_media(21000, 29700), first_a4);
    EXPECT_FALSE(made.find_media(29700, 21000));
    EXPECT_EQ(made.default_media(), printer::media::defaults()[0]);
    EXPECT_EQ(made.media_at(2), second_a4);

    // A "virtual" attribute that is not a number reads as kind 0. open_with gives the "open-with"
    // attribute text.
    made["virtual"] = "x";
    made["open-with"] = "/usr/bin/viewer";
    EXPECT_EQ(made.virtual_kind(), 0);
    EXPECT_EQ(made.open_with(), "/usr/bin/viewer");
}

// The copy takes the attributes, oid, dirty flag, uuid and name, but resets auto_enable to true
// and last_updated to 0. It shares the media objects instead of copying them.
TEST(Printer, CopyIsAutoEnabledAndNeverUpdated) {
    printer stored;
    stored["k"] = "v";
    stored.oid = 4;
    stored.dirty = true;
    stored.auto_enable = false;
    stored.last_updated = 77;
    stored.name = "n";
    stored.media_sizes = {make_ref<printer::media>()};
    printer copy(stored);
    EXPECT_EQ(copy["k"], "v");
    EXPECT_EQ(copy.oid, 4);
    EXPECT_TRUE(copy.dirty);
    EXPECT_EQ(copy.uuid, stored.uuid);
    EXPECT_EQ(copy.name, "n");
    EXPECT_TRUE(copy.auto_enable);
    EXPECT_EQ(copy.last_updated, 0);
    EXPECT_EQ(copy.media_sizes[0], stored.media_sizes[0]); // the same medium, shared
}

// The fresh flags decide whether a lower capability is taken. Stored bpp 24 against fresh 8 stays
// 24 with no colour flag but drops to 8 with it, and landscape and duplex follow the same rule
// with their own flags. A higher fresh capability is taken at once.
TEST(Printer, UpdateKeepsCapabilitiesTheFlagsDoNotConfirm) {
    const struct {
        const char* what;
        int flags;
        int stored_bpp, fresh_bpp, bpp;
        bool stored_landscape, fresh_landscape, landscape;
        bool stored_duplex, fresh_duplex, duplex;
    } cases[] = {
        {"colour kept without the colour flag", 0, 24, 8, 24, false, false, false, false, false, false},
        {"colour given up with the colour flag", printer::colour_capable, 24, 8, 8, false, false, false,
         false, false, false},
        {"grey becomes colour at once", 0, 8, 24, 24, false, false, false, false, false, false},
        {"landscape kept without its flag", 0, 8, 8, 8, true, false, true, false, false, false},
        {"landscape given up with its flag", printer::landscape_capable, 8, 8, 8, true, false, false, false,
         false, false},
        {"landscape taken at once", 0, 8, 8, 8, false, true, true, false, false, false},
        {"duplex kept without its flag", 0, 8, 8, 8, false, false, false, true, false, true},
        {"duplex given up with its flag", printer::duplex_capable, 8, 8, 8, false, false, false, true, false,
         false},
        {"duplex taken at once", 0, 8, 8, 8, false, false, false, false, true, true},
    };
    for (const auto& c : cases) {
        printer stored;
        stored.bpp = c.stored_bpp;
        stored.landscape = c.stored_landscape;
        stored.duplex = c.stored_duplex;
        printer fresh(stored); // the same uuid, so only the values under test differ
        fresh.hardware_flags = static_cast<std::uint8_t>(c.flags); // the fresh flags decide
        fresh.bpp = c.fresh_bpp;
        fresh.landscape = c.fresh_landscape;
        fresh.duplex = c.fresh_duplex;
        stored.update_from(fresh);
        // The flags themselves are always taken from fresh.
        EXPECT_EQ(stored.hardware_flags, c.flags) << c.what;
        EXPECT_EQ(stored.bpp, c.bpp) << c.what;
        EXPECT_EQ(stored.landscape, c.landscape) << c.what;
        EXPECT_EQ(stored.duplex, c.duplex) << c.what;
        EXPECT_TRUE(stored.dirty) << c.what;
    }
}

// Even an update from an equal printer leaves the stored one dirty.
TEST(Printer, UpdateTakesTheOtherValuesAndAlwaysLeavesDirty) {
    printer stored;
    stored.auto_enable = false;
    stored["old"] = "1";
    printer same(stored);
    same.auto_enable = false;
    // The attributes are copied so that the two printers differ in nothing.
    same.attributes = stored.attributes;
    stored.update_from(same);
    EXPECT_TRUE(stored.dirty); // the media list is always taken

    printer fresh;
    fresh["new"] = "2";
    fresh.name = "n";
    fresh.display_name = "d";
    fresh.secure = true;
    fresh.visible = false;
    fresh.type = printer::virtual_printer;
    fresh.location = "l";
    fresh.copy = 99;
    fresh.media_sizes = {printer::media::defaults()[1]};
    fresh.directory = "/tmp";
    fresh.state = printer::state_processing;
    fresh.reasons = 0x2;
    fresh.persistent = true;
    fresh.last_updated = 5;
    // Every other member is taken, as the equal JSON texts show, and the media objects are shared,
    // not copied.
    stored.update_from(fresh);
    EXPECT_EQ(stored.attributes, fresh.attributes);
    EXPECT_EQ(stored.uuid, fresh.uuid);
    EXPECT_EQ(stored.as_json()->to_string(), fresh.as_json()->to_string());
    EXPECT_EQ(stored.media_sizes[0], fresh.media_sizes[0]);

    // Another kind of object gives only its attributes, and marks nothing.
    tavrel::nomspace other("air://local.");
    other["only"] = "this";
    stored.dirty = false;
    stored.update_from(other);
    EXPECT_EQ(stored.attributes, other.attributes);
    EXPECT_EQ(stored.name, "n");
    EXPECT_FALSE(stored.dirty);
}

TEST(Printer, StateReasonKeywords) {
    std::uint32_t bit = 1;
    // The table runs from bit 1 upward, each entry one bit above the last, and each bit alone
    // gives just its own keyword.
    for (const printer::state_reason& reason : printer::state_reasons) {
        EXPECT_EQ(reason.bit, bit);
        EXPECT_EQ(printer::state_reason_keywords(bit), std::vector<std::string>{reason.keyword});
        bit <<= 1;
    }
    // 0x1800 sets bits 11 and 12, giving "offline" then "paused", so keywords come in bit order.
    // 0x8001 gives bit 0's "other" before bit 15's "toner-low-report". No set bit, or only
    // 0x10000, gives "none".
    EXPECT_EQ(printer::state_reason_keywords(0x1800), (std::vector<std::string>{"offline", "paused"}));
    EXPECT_EQ(printer::state_reason_keywords(0), std::vector<std::string>{"none"});
    EXPECT_EQ(printer::state_reason_keywords(0x10000), std::vector<std::string>{"none"});
    EXPECT_EQ(printer::state_reason_keywords(0x8001),
              (std::vector<std::string>{"other", "toner-low-report"}));
}

// The fixture saves a printer with a chosen uuid and name. Dirty is set first because save(false)
// writes only dirty objects.
class Services : public ModelDatabase {
protected:
    smart_ref<printer> stored(const std::string& uuid, const std::string& name) {
        auto made = make_ref<printer>();
        made->uuid = uuid;
        made->name = name;
        made->dirty = true;
        EXPECT_TRUE(made->save(false));
        return made;
    }
};

// find_by_uuid compares the whole text without regard to case. % and _ are taken as plain
// characters and a quote as part of the text, so "_b-cd" does not find "ab-cd" and the text with
// OR finds nothing.
TEST_F(Services, FindByUuidMatchesTheWholeTextIgnoringCase) {
    const auto plain = stored("ab-cd", "plain");
    const auto underscore = stored("a_-cd", "underscore");
    const auto quoted = stored("it's", "quoted");
    const struct {
        const char* uuid;
        const char* name; // empty: no match
    } cases[] = {
        {"ab-cd", "plain"},
        {"AB-CD", "plain"},
        {"a_-cd", "underscore"},
        {"A_-CD", "underscore"},
        {"%", ""},
        {"ab%", ""},
        {"a%", ""},
        {"_b-cd", ""},
        {"it's", "quoted"},
        {"ab-cd' OR '1'='1", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto found = tavrel::service::find_by_uuid(c.uuid);
        EXPECT_EQ(found ? found->name : std::string(), c.name) << c.uuid;
    }
}

// A printer found by oid is clean. The next oid holds no row, for either a service or a printer
// lookup.
TEST_F(Services, FindByOid) {
    const auto made = stored("u", "n");
    const auto found = printer::find(made->oid);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uuid, "u");
    EXPECT_FALSE(found->dirty);
    EXPECT_FALSE(tavrel::service::find(made->oid + 1));
    EXPECT_FALSE(printer::find(made->oid + 1));
}

// Two rows are written by hand between two saved printers: one whose JSON does not parse and one
// with NULL. The walks over services and printers pass over both.
TEST_F(Services, UnreadableRowsAreSkippedAndLogged) {
    const auto first = stored("1", "first");
    ASSERT_EQ(db->exec("INSERT INTO service VALUES(NULL, '_ipp._tcp', '2', 'broken', 'not json');"), 0);
    // The hand-written row's oid is kept for the lookups and the expected log line.
    const std::int64_t broken = db->last_insert_rowid();
    ASSERT_EQ(db->exec("INSERT INTO service VALUES(NULL, '_ipp._tcp', '3', 'empty', NULL);"), 0);
    const auto last = stored("4", "last");

    CaptureStderr();
    std::vector<std::string> services, printers;
    for (auto cursor = tavrel::service::all(); cursor.get(); cursor.next())
        services.push_back(cursor.get()->name);
    for (auto cursor = printer::all(); cursor.get(); cursor.next())
        printers.push_back(cursor.get()->name);
    // Lookups of the damaged row by oid or by uuid give null.
    EXPECT_FALSE(tavrel::service::find(broken));
    EXPECT_FALSE(printer::find(broken));
    EXPECT_FALSE(tavrel::service::find_by_uuid("2"));
    const std::string log = GetCapturedStderr();

    EXPECT_EQ(services, (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(printers, (std::vector<std::string>{"first", "last"}));
    EXPECT_NE(log.find("service row " + std::to_string(broken) +
                       " holds JSON that does not parse: passed over as damaged"),
              std::string::npos)
        << log;
    EXPECT_TRUE(db->close()); // finished cursors hold no statement
}

} // namespace
