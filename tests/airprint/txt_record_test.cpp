// Tests of the printer's TXT record: its entries for the printers clients meet, and its bytes against
// those the DNS-SD library's own TXTRecordSetValue makes for the same entries (Avahi's compatibility
// library, loaded by name as the service loads the Bonjour library).
#include "airprint/printer_fixtures.h"

#include "Rivlet/RVPlatform.h"

#include <dns_sd.h>

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <utility>

namespace {

using namespace tavrel_test;

using entries = std::vector<std::pair<std::string, std::string>>;

// The entries of a TXT record in order, each split at its first "=".
entries entries_of(const std::uint8_t* bytes, std::size_t length) {
    entries found;
    std::size_t at = 0;
    // Each entry is a length byte followed by that many bytes. For example, the bytes 09 then
    // "txtvers=1" give the pair {"txtvers", "1"}, and the next entry starts ten bytes on.
    while (at < length) {
        const std::size_t size = bytes[at];
        EXPECT_LE(at + 1 + size, length) << "entry runs past the record";
        const std::string entry(reinterpret_cast<const char*>(bytes) + at + 1, size);
        // Splitting at the first "=" keeps a value that itself holds "=" whole.
        const std::size_t equals = entry.find('=');
        EXPECT_NE(equals, std::string::npos) << entry;
        found.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
        at += 1 + size;
    }
    return found;
}

// The DNS-SD library's TXT record calls, looked up by name.
class dns_sd_library {
public:
    dns_sd_library() {
        ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);
        // RTLD_NOW resolves every symbol at once, and RTLD_LOCAL keeps them out of the global
        // namespace. On failure the handle and all five pointers stay null, so loaded() is false
        // and the test reports dlerror().
        handle_ = ::dlopen("libdns_sd.so.1", RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr)
            return;
        // Each pointer takes its type from the declaration in dns_sd.h, so the calls made through
        // it are checked against the header's signatures.
        create = reinterpret_cast<decltype(create)>(::dlsym(handle_, "TXTRecordCreate"));
        set_value = reinterpret_cast<decltype(set_value)>(::dlsym(handle_, "TXTRecordSetValue"));
        get_length = reinterpret_cast<decltype(get_length)>(::dlsym(handle_, "TXTRecordGetLength"));
        get_bytes = reinterpret_cast<decltype(get_bytes)>(::dlsym(handle_, "TXTRecordGetBytesPtr"));
        deallocate = reinterpret_cast<decltype(deallocate)>(::dlsym(handle_, "TXTRecordDeallocate"));
    }
    ~dns_sd_library() {
        if (handle_ != nullptr)
            ::dlclose(handle_);
    }
    // A test can use the library only when all five calls were found.
    bool loaded() const {
        return create != nullptr && set_value != nullptr && get_length != nullptr && get_bytes != nullptr &&
               deallocate != nullptr;
    }

    // The library's record of the entries, built in a 1024-byte buffer as the printer's is.
    std::string record(const entries& wanted) {
        // The library builds the record inside this stack buffer, so its bytes must be copied out
        // before the function returns.
        std::uint8_t storage[1024];
        TXTRecordRef ref;
        create(&ref, sizeof storage, storage);
        for (const auto& entry : wanted)
            EXPECT_EQ(set_value(&ref, entry.first.c_str(), static_cast<std::uint8_t>(entry.second.size()),
                                entry.second.data()),
                      kDNSServiceErr_NoError)
                << entry.first;
        // The bytes are copied before deallocate, because the pointer refers into the record's
        // storage.
        const std::string bytes(static_cast<const char*>(get_bytes(&ref)), get_length(&ref));
        deallocate(&ref);
        return bytes;
    }

    decltype(&TXTRecordCreate) create = nullptr;
    decltype(&TXTRecordSetValue) set_value = nullptr;
    decltype(&TXTRecordGetLength) get_length = nullptr;
    decltype(&TXTRecordGetBytesPtr) get_bytes = nullptr;
    decltype(&TXTRecordDeallocate) deallocate = nullptr;

private:
    void* handle_ = nullptr;
};

// This is the pdl value that every printer's record is expected to carry.
const char* const pdl = "application/pdf,image/jpeg,image/png,image/urf";

class TxtRecord : public PrinterRows {
protected:
    // The airprint printer is made anew from the row's oid, so the record reflects the row as last
    // saved. The raw bytes are returned for byte comparison, and their parsed entries go to found.
    std::string record_of(const smart_ref<tavrel::printer>& row, entries* found) {
        const smart_ref<airprint::printer> made = make_ref<airprint::printer>(row->oid);
        *found = entries_of(made->txt_record(), made->txt_record_length());
        return std::string(reinterpret_cast<const char*>(made->txt_record()), made->txt_record_length());
    }
};

TEST_F(TxtRecord, EntriesFollowThePrintersFeaturesInOrder) {
    // A colour printer without duplex, not secure, without location.
    const smart_ref<tavrel::printer> plain = plain_photo_envelope();
    entries found;
    record_of(plain, &found);
    // Comparing whole vectors checks the entries' order as well as their values.
    EXPECT_EQ(found, (entries{{"txtvers", "1"},
                              {"qtotal", "1"},
                              {"priority", "0"},
                              {"Color", "T"},
                              {"Duplex", "F"},
                              {"Copies", "T"},
                              {"UUID", plain->uuid},
                              {"qp", "N"},
                              {"URF", "W8,SRGB24,CP255,RS300-600"},
                              {"pdl", pdl},
                              {"rp", "printer/" + plain->uuid},
                              {"TLS", "1.2"}}));

    // Secure and duplex: "air" between qp and URF, DM3 in URF, the location last (after "TLS").
    const smart_ref<tavrel::printer> secure = colour_duplex_secure();
    record_of(secure, &found);
    EXPECT_EQ(found, (entries{{"txtvers", "1"},
                              {"qtotal", "1"},
                              {"priority", "0"},
                              {"Color", "T"},
                              {"Duplex", "T"},
                              {"Copies", "T"},
                              {"UUID", secure->uuid},
                              {"qp", "N"},
                              {"air", "username,password"},
                              {"URF", "W8,DM3,SRGB24,CP255,RS300-600"},
                              {"pdl", pdl},
                              {"rp", "printer/" + secure->uuid},
                              {"TLS", "1.2"},
                              {"note", "Second floor"}}));

    // Only the colour entry matters here. It is the fourth entry, after txtvers, qtotal and
    // priority.
    record_of(eight_bit(), &found);
    ASSERT_GE(found.size(), 4u);
    EXPECT_EQ(found[3], (std::pair<std::string, std::string>{"Color", "F"}));
}

// Stored identities come in several forms. The TXT "UUID" must always be parseable, lower-case RFC
// 4122 text, and the resource path must keep the stored form unchanged.
TEST_F(TxtRecord, StoredUuidsOfEveryFormGiveRfcTextAndKeepTheirResourcePath) {
    // In the third case the expected text has the first group's four bytes reversed, then each of
    // the next two byte pairs reversed, and the last eight bytes kept in stored order. The fourth
    // case has groups of irregular length, so only its form is checked.
    const struct {
        const char* stored;
        const char* uuid; // "" where a name-based uuid is formed
    } cases[] = {
        {"6a1b9f0e-33c1-4d52-8e0f-5b7a2c9d4e10", "6a1b9f0e-33c1-4d52-8e0f-5b7a2c9d4e10"},
        // RFC 4122 text is written in lower case, as printer-uuid and the TXT "UUID" both give it.
        {"01E7C71D-4A2B-4C3D-9E8F-A0B1C2D3E4F5", "01e7c71d-4a2b-4c3d-9e8f-a0b1c2d3e4f5"},
        {"3B5DD224-9BD5EE47-A8628BAE-56405545", "24d25d3b-d59b-47ee-a862-8bae56405545"},
        {"CC7C5C8-853FA249-8E31569C-D9E8BF", ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.stored);
        printer_row features{entry.stored, "Old", 8, false, false, "", {}};
        const smart_ref<tavrel::printer> row = save(features);
        entries found;
        record_of(row, &found);
        // Looking keys up through a map gives an empty string for a missing key, so an absent UUID
        // fails the parse check instead of crashing.
        std::map<std::string, std::string> keys(found.begin(), found.end());
        EXPECT_TRUE(rivlet::uuid::from_string(keys["UUID"])) << keys["UUID"];
        if (entry.uuid[0] != '\0') {
            EXPECT_EQ(keys["UUID"], entry.uuid);
        }
        // Any upper-case hex digit left in the text would fail here.
        EXPECT_EQ(keys["UUID"].find_first_of("ABCDEF"), std::string::npos) << keys["UUID"];
        // The resource path is the stored identity, which clients and queues already use.
        EXPECT_EQ(keys["rp"], std::string("printer/") + entry.stored);
        const smart_ref<airprint::printer> made = make_ref<airprint::printer>(row->oid);
        // The IPP printer-uuid attribute must name the same uuid as the TXT record, with the
        // "urn:uuid:" prefix.
        requested_set requested({"printer-uuid"});
        ipp_message reply;
        made->add_attributes(requested.array, reply.message);
        EXPECT_EQ(find_text(reply.message, "printer-uuid"), "urn:uuid:" + keys["UUID"]);
        // The row is removed so that each case runs against only its own saved printer.
        row->remove();
    }
}

// refresh() re-reads the stored row. A location saved after construction appears as the last
// entry, and once the row is removed the record is empty.
TEST_F(TxtRecord, RefreshFollowsTheRowAndAGoneRowLeavesItEmpty) {
    const smart_ref<tavrel::printer> row = eight_bit();
    const smart_ref<airprint::printer> made = make_ref<airprint::printer>(row->oid);
    row->location = "Lobby";
    ASSERT_TRUE(row->save(true));
    made->refresh();
    const entries found = entries_of(made->txt_record(), made->txt_record_length());
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back(), (std::pair<std::string, std::string>{"note", "Lobby"}));

    row->remove();
    made->refresh();
    EXPECT_EQ(made->txt_record_length(), 0);
}

std::string repeated(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

TEST_F(TxtRecord, ALongLocationIsCutOnACharacterBoundaryWithinTheEntry) {
    // The euro sign is three bytes in UTF-8. A hundred of them are 300 bytes; 83 of them are 249
    // bytes and fit within 250, while 84 would be 252.
    const std::string euro = "\xE2\x82\xAC";
    const struct {
        const char* what;
        std::string location;
        std::string note;
    } cases[] = {
        {"250 bytes fit", repeated("a", 250), repeated("a", 250)},
        {"300 bytes keep 250", repeated("a", 300), repeated("a", 250)},
        {"three-byte characters keep whole ones", repeated(euro, 100), repeated(euro, 83)},
        {"a character across the limit goes", repeated("b", 248) + euro + "tail", repeated("b", 248)},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        const smart_ref<tavrel::printer> row = eight_bit();
        row->location = entry.location;
        ASSERT_TRUE(row->save(true));
        entries found;
        record_of(row, &found);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.back(), (std::pair<std::string, std::string>{"note", entry.note}));
    }
}

TEST_F(TxtRecord, BytesEqualTheDnsSdLibrarysRecordOfTheSameEntries) {
    dns_sd_library library;
    ASSERT_TRUE(library.loaded()) << ::dlerror();

    const smart_ref<tavrel::printer> long_location = eight_bit();
    // This 300-byte location is cut to 250 bytes (100 x's and 150 y's), so the byte comparison
    // also covers a cut note.
    long_location->location = std::string(100, 'x') + std::string(200, 'y');
    ASSERT_TRUE(long_location->save(true));

    for (const smart_ref<tavrel::printer>& row :
         {plain_photo_envelope(), colour_duplex_secure(), long_location}) {
        SCOPED_TRACE(row->name);
        entries found;
        const std::string ours = record_of(row, &found);
        ASSERT_FALSE(ours.empty());
        // The library rebuilds a record from the entries parsed out of ours. Equal bytes mean our
        // length prefixes, order and values all match its framing.
        EXPECT_EQ(ours, library.record(found));
    }
}

} // namespace
