/*
 * Tests the keyed store of object entries, the adapter that puts access rules and logging on top
 * of it, and the search for the description file. The first tests work on a bare dictionary. The
 * adapter tests share a fixture with one entry per access string, write through the adapter and
 * then look into the dictionary below to see what was stored. Asking for the adapter of a
 * dictionary twice gives the same object, so the registry tests make dictionaries of their own.
 * The last test lets a writer, a clearer and a reader loose on one adapter at the same time.
 */
#include "driver/object_dictionary.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "driver/object_dictionary_adapter.h"
#include "od_test_support.h"

namespace {

using od_test::LogCapture;
using od_test::TempDir;

TEST(ObjectDictionary, AddingAtAnExistingKeyReplacesTheWholeEntry) {
    ObjectDictionary od;
    od.add_object(0x2000, 1, "First", "uint8", "ro");
    od.add_object(0x2001, 0, "Other");
    // Gives the first entry a value, so that the empty value found later shows the replacement
    // dropped it.
    od.visit(OdKey{0x2000, 1}, [](OdEntry& e) { e.value = OdValue(7); });

    // Passes only key and name: type and access must come from the defaults, not from the "uint8"
    // and "ro" of the entry being replaced.
    od.add_object(0x2000, 1, "Second");
    const auto e = od.get_object(0x2000, 1);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "Second");
    EXPECT_EQ(e->type, "uint16");  // the defaults
    EXPECT_EQ(e->access, "rw");
    EXPECT_FALSE(e->value);
    // Both names point at the key; the entry keeps its place.
    EXPECT_EQ(od.index_of("First"), (OdKey{0x2000, 1}));
    EXPECT_EQ(od.index_of("Second"), (OdKey{0x2000, 1}));
    const auto objects = od.objects();
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].first, (OdKey{0x2000, 1}));
    EXPECT_EQ(objects[1].second.name, "Other");
    // Three names for two entries: First, Second and Other. Replacing an entry leaves its old name
    // in the map, so the map's size can't stand for the number of entries.
    EXPECT_EQ(od.name_to_index().size(), 3u);
}

// Thousands of keys, as many as a hand's description holds and more, each
// found at its own entry after the index has grown, and no other key found:
// whole joint blocks of 256 subindexes, the extreme keys, and keys that
// differ from stored ones in one bit.
TEST(ObjectDictionary, EveryKeyOfALargeDictionaryFindsItsOwnEntry) {
    ObjectDictionary od;
    std::vector<OdKey> keys;
    // 24 blocks of 256 make 6144 keys, 6146 with the two extremes below. The subindex is counted
    // in an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (std::uint16_t index = 0x2000; index < 0x2000 + 24; ++index)
        for (int sub = 0; sub < 256; ++sub) keys.push_back(OdKey{index, static_cast<std::uint8_t>(sub)});
    keys.push_back(OdKey{0x0000, 0});
    keys.push_back(OdKey{0xFFFF, 0xFF});
    // The name spells out the key, such as E2005.7, so a lookup that lands on another key's entry
    // shows up as a wrong name.
    for (const auto& k : keys) od.add_object(k.index, k.subindex, fmt::format("E{:04X}.{}", k.index, k.subindex));
    ASSERT_EQ(od.size(), keys.size());
    for (const auto& k : keys) {
        const auto e = od.get_object(k.index, k.subindex);
        ASSERT_TRUE(e) << k.index << " " << int(k.subindex);
        EXPECT_EQ(e->name, fmt::format("E{:04X}.{}", k.index, k.subindex));
        EXPECT_TRUE(od.contains(k));
    }
    // Near misses: 0x2018:0 comes right after the last block and 0x1FFF:0xFF right before the
    // first, while 0x6000:1 and 0xFFFF:0xFE are one bit away from the stored 0x2000:1 and
    // 0xFFFF:0xFF.
    for (const OdKey other : {OdKey{0x2000 + 24, 0}, OdKey{0x1FFF, 0xFF}, OdKey{0x6000, 1}, OdKey{0xFFFF, 0xFE}})
        EXPECT_FALSE(od.contains(other)) << other.index << " " << int(other.subindex);
    // Replacing keeps the count and the entry's place.
    od.add_object(0x2005, 7, "Again");
    EXPECT_EQ(od.size(), keys.size());
    EXPECT_EQ(od.get_object(0x2005, 7)->name, "Again");
    // Entries come out in the order they were added. 0x2005 is the sixth block, so its subindex 7
    // sits at 5 * 256 + 7 = 1287.
    EXPECT_EQ(od.objects()[5 * 256 + 7].second.name, "Again");
}

// A cleared entry and an unknown one look different to the caller: get_object still returns the
// first, with an empty value, and returns nothing for the second.
TEST(ObjectDictionary, ClearsEmptyValuesAndKeepEntries) {
    ObjectDictionary od;
    od.add_object(0x2000, 1, "A");
    od.add_object(0x2000, 2, "B");
    for (std::uint8_t s : {1, 2}) od.visit(OdKey{0x2000, s}, [](OdEntry& e) { e.value = OdValue(1); });
    od.clear_object(0x2000, 1);
    od.clear_object(0x3000, 9);  // unknown: nothing
    EXPECT_FALSE(od.get_object(0x2000, 1)->value);
    EXPECT_TRUE(od.get_object(0x2000, 2)->value);
    od.clear_all_objects();
    EXPECT_FALSE(od.get_object(0x2000, 2)->value);
    EXPECT_EQ(od.size(), 2u);
    EXPECT_FALSE(od.get_object(0x2000, 3));
}

TEST(OdValue, ComparesByNumber) {
    EXPECT_EQ(OdValue(60), OdValue(60.0));
    EXPECT_NE(OdValue(60), OdValue(60.5));
    EXPECT_NE(OdValue(1), OdValue(2));
    // 1.5 is exact in both float and double. A number like 0.1 rounds differently in the two, so
    // it would not do here.
    EXPECT_EQ(OdValue(1.5f), OdValue(1.5));
    // Conversion cuts towards zero: -2.9 gives -2, where rounding down would give -3.
    EXPECT_EQ(OdValue(2.9).as_int(), 2);
    EXPECT_EQ(OdValue(-2.9).as_int(), -2);
    // The largest uint32 needs a result wider than 32 bits; squeezed into a signed 32-bit number
    // it would read as -1.
    EXPECT_EQ(OdValue(std::uint32_t{4294967295u}).as_int(), 4294967295LL);
    EXPECT_EQ(OdValue(42).to_string(), "42");
    // A whole floating-point number keeps its ".0", so its text differs from that of the integer
    // 24 even though the two values compare equal.
    EXPECT_EQ(OdValue(24.0).to_string(), "24.0");
    EXPECT_EQ(OdValue(0.1).to_string(), "0.1");
}

// Builds a new dictionary for each test, so values and reply counts start from nothing. od_ and
// adapter_ reach the same entries: od_ shows what is stored, whatever the access string lets the
// adapter return.
class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        od_ = std::make_shared<ObjectDictionary>();
        od_->add_object(0x2000, 1, "Both", "uint8", "rw");
        od_->add_object(0x2000, 2, "ReadOnly", "uint8", "ro");
        od_->add_object(0x2000, 3, "WriteOnly", "uint8", "wo");
        od_->add_object(0x2000, 4, "Neither", "uint8", "const");
        adapter_ = ObjectDictionaryAdapter::get(od_);
    }
    std::shared_ptr<ObjectDictionary> od_;
    std::shared_ptr<ObjectDictionaryAdapter> adapter_;
};

TEST_F(AdapterTest, AccessRulesByNameAndByIndex) {
    struct Case {
        const char* name;
        std::uint8_t sub;
        bool write_by_name, read_by_name, read_by_index;
    };
    const Case cases[] = {
        {"Both", 1, true, true, true},
        {"ReadOnly", 2, false, true, true},
        {"WriteOnly", 3, true, false, false},
        {"Neither", 4, false, false, false},
    };
    // One capture serves all four cases. The counted line contains the object's name, so the
    // counts of different cases don't mix.
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        adapter_->clear();
        // Writes 5 by name and then 9 by index. The different numbers show that the second write
        // took effect even where the first was accepted.
        EXPECT_EQ(adapter_->set_value_by_name(c.name, OdValue(5)), c.write_by_name);
        // A reply stored by index reaches every entry, whatever its access.
        EXPECT_TRUE(adapter_->set_value_by_index(0x2000, c.sub, OdValue(9)));
        EXPECT_EQ(od_->get_object(0x2000, c.sub)->value, OdValue(9));
        // A value is stored by now for all four, so an empty result here can only come from the
        // access string.
        EXPECT_EQ(adapter_->get_value_by_name(c.name).has_value(), c.read_by_name);
        EXPECT_EQ(adapter_->get_value_by_index(0x2000, c.sub).has_value(), c.read_by_index);
        const std::string line = std::string("Object ") + c.name + " not found or not readable";
        // Exactly one line for an unreadable object: the read by name logs it, and the read by
        // index just before this adds no second one.
        EXPECT_EQ(log->count(LogLevel::Info, line), c.read_by_name ? 0u : 1u);
    }
    // Storing by index ignores the access string but still needs an entry: subindex 9 isn't there,
    // so the call returns false.
    EXPECT_FALSE(adapter_->set_value_by_index(0x2000, 9, OdValue(1)));
    EXPECT_FALSE(adapter_->set_value_by_name("Missing", OdValue(1)));
    EXPECT_FALSE(adapter_->get_value_by_index(0x2000, 9));
}

TEST_F(AdapterTest, UnreadEntryReadsAsNoneWithoutALogLineAndMissingNameLogs) {
    LogCapture log;
    EXPECT_FALSE(adapter_->get_value_by_name("Both"));
    EXPECT_TRUE(log->lines().empty());
    EXPECT_FALSE(adapter_->get_value_by_name("F9J9 FSM State"));
    // A repeated miss is logged again rather than held back, so two calls give two lines.
    EXPECT_FALSE(adapter_->get_value_by_name("F9J9 FSM State"));
    EXPECT_EQ(log->count(LogLevel::Info, "Object F9J9 FSM State not found or not readable"), 2u);
    EXPECT_FALSE(adapter_->get_value_by_index(0x5555, 0));
    // Still two lines: an unknown key read by index returns nothing without logging.
    EXPECT_EQ(log->lines().size(), 2u);
}

TEST_F(AdapterTest, ClearsKeepEntries) {
    adapter_->set_value_by_index(0x2000, 1, OdValue(1));
    // This entry is "ro", so a write by name would be refused; only the setter by index can give
    // it a value.
    adapter_->set_value_by_index(0x2000, 2, OdValue(2.5));
    EXPECT_TRUE(adapter_->clear_value_by_name("Both"));
    EXPECT_FALSE(adapter_->clear_value_by_name("Missing"));
    EXPECT_FALSE(adapter_->get_value_by_index(0x2000, 1));
    // Clearing "Both" must leave its neighbour under the same index alone.
    EXPECT_EQ(adapter_->get_value_by_index(0x2000, 2), OdValue(2.5));
    adapter_->clear_value_by_index(0x2000, 2);
    EXPECT_FALSE(adapter_->get_value_by_index(0x2000, 2));
    adapter_->set_value_by_index(0x2000, 1, OdValue(3));
    adapter_->clear();
    EXPECT_EQ(od_->size(), 4u);
    EXPECT_FALSE(adapter_->get_value_by_index(0x2000, 1));
    const auto e = adapter_->get_object_by_name("ReadOnly");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->access, "ro");
    EXPECT_FALSE(adapter_->get_object_by_name("Missing"));
}

// The counter rises by one per stored write, whether by index or by name: 0, then 2, then 3. Code
// that waits for a new reply can compare the count before and after, even if the value is equal or
// was cleared in between.
TEST_F(AdapterTest, EveryStoredValueCountsAsAReply) {
    auto count = [&](std::uint8_t sub) { return od_->get_object(0x2000, sub)->reply_count; };
    EXPECT_EQ(count(1), 0u);
    adapter_->set_value_by_index(0x2000, 1, OdValue(4));
    adapter_->set_value_by_index(0x2000, 1, OdValue(4));  // the same value again is a newer reply
    EXPECT_EQ(count(1), 2u);
    adapter_->set_value_by_name("Both", OdValue(5));
    EXPECT_EQ(count(1), 3u);
    adapter_->set_value_by_name("ReadOnly", OdValue(5));  // refused: not counted
    EXPECT_EQ(count(2), 0u);
    adapter_->clear();  // clears values, never the count
    EXPECT_EQ(count(1), 3u);
}

TEST(AdapterRegistry, OneAdapterPerDictionary) {
    auto od = std::make_shared<ObjectDictionary>();
    auto first = ObjectDictionaryAdapter::get(od);
    auto again = ObjectDictionaryAdapter::get(od, /*output=*/true);
    EXPECT_EQ(first, again);
    EXPECT_FALSE(again->output());  // the first construction's option stays
    EXPECT_EQ(ObjectDictionaryAdapter::find(*od), first);

    auto other_od = std::make_shared<ObjectDictionary>();
    auto other = ObjectDictionaryAdapter::get(other_od, true);
    EXPECT_NE(other, first);
    EXPECT_TRUE(other->output());
    // Compares addresses: the formatter belongs to the adapter, so a later get reaches the very
    // one that an earlier caller set up.
    EXPECT_EQ(&other->od_formatter(), &ObjectDictionaryAdapter::get(other_od)->od_formatter());

    // Lookups from several threads find the same adapter.
    std::vector<std::thread> threads;
    // Each match adds 1, so 4 threads with 1000 lookups must reach 4000; a single differing
    // adapter leaves the sum short. The threads use these locals by reference and have to be
    // joined before the sum is read.
    std::atomic<int> same{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) same += ObjectDictionaryAdapter::get(od) == first;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(same.load(), 4000);
}

TEST(AdapterRegistry, KeepsTheDictionaryAlive) {
    std::weak_ptr<ObjectDictionary> weak;
    {
        auto od = std::make_shared<ObjectDictionary>();
        weak = od;
        // The returned pointer is dropped at once and od ends with the block. If the weak pointer
        // is still live afterwards, the registry is holding the adapter and, through it, the
        // dictionary.
        ObjectDictionaryAdapter::get(od);
    }
    EXPECT_FALSE(weak.expired());
}

TEST(AdapterRegistry, ParseBeforeLoadAddsNothing) {
    auto od = std::make_shared<ObjectDictionary>();
    auto adapter = ObjectDictionaryAdapter::get(od);
    // Runs without the formatter's parse() before it, the step that od_test::load does first. With
    // nothing parsed the call has to return normally and leave the dictionary empty.
    adapter->xml_to_od();
    EXPECT_EQ(od->size(), 0u);
}

TEST(DescriptionSearch, FirstExistingPlaceWinsInOrder) {
    TempDir tmp;
    const auto exe = tmp.path() / "app";
    const auto cwd = tmp.path() / "work";
    std::filesystem::create_directories(exe);
    std::filesystem::create_directories(cwd);
    // Three relative places, tried under the program's folder first and then under the working
    // folder.
    const std::vector<std::filesystem::path> expected{
        exe / "config/kelo_hand.xml",
        exe / "user_test/config/kelo_hand.xml",
        exe / "src/user_test/config/kelo_hand.xml",
        cwd / "config/kelo_hand.xml",
        cwd / "user_test/config/kelo_hand.xml",
        cwd / "src/user_test/config/kelo_hand.xml",
    };
    EXPECT_EQ(ObjectDictionaryAdapter::description_candidates(exe, cwd), expected);

    // Starts as true, so the false checked below must have been written by the search.
    bool found = true;
    // With no file anywhere the result is a relative default path, not one of the six candidates;
    // only the flag tells the caller that nothing was found.
    EXPECT_EQ(ObjectDictionaryAdapter::find_description_file(exe, cwd, &found),
              std::filesystem::path("user_test/config/kelo_hand.xml"));
    EXPECT_FALSE(found);
    // Create the places from the last to the first: each new one wins.
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
        // The worse places stay filled while a better one is added, so the result has to move each
        // round. Filling them from the first on would return the same path six times and say
        // nothing about the order.
        std::filesystem::create_directories(it->parent_path());
        // The stream is a temporary, closed at the end of this statement, so the file is there
        // before the search looks.
        std::ofstream(*it) << "<x/>";
        EXPECT_EQ(ObjectDictionaryAdapter::find_description_file(exe, cwd, &found), *it);
        EXPECT_TRUE(found);
    }
}

TEST(DescriptionSearch, MissingFileIsAnErrorNamingThePlacesSearched) {
    TempDir tmp;
    auto od = std::make_shared<ObjectDictionary>();
    ObjectDictionaryFormatter formatter(od, "user_test/config/kelo_hand.xml");
    formatter.set_searched_paths(
        ObjectDictionaryAdapter::description_candidates(tmp.path() / "app", tmp.path() / "work"));
    try {
        formatter.parse();
        FAIL() << "parse of a missing file succeeded";
    } catch (const DeviceDescriptionError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("user_test/config/kelo_hand.xml"), std::string::npos) << what;
        // The first and the last of the six candidates stand for the whole list in the message.
        EXPECT_NE(what.find((tmp.path() / "app/config/kelo_hand.xml").string()), std::string::npos) << what;
        EXPECT_NE(what.find((tmp.path() / "work/src/user_test/config/kelo_hand.xml").string()), std::string::npos)
            << what;
    }
}

TEST(DescriptionSearch, TheBuiltProgramFindsTheShippedFile) {
    const std::filesystem::path app = KELO_APP_DIR;
    if (!std::filesystem::exists(app / "config/kelo_hand.xml")) {
        GTEST_SKIP() << "config/ not copied beside the program yet";
    }
    bool found = false;
    // The working folder doesn't exist, so only the program's own folder can supply the file.
    EXPECT_EQ(ObjectDictionaryAdapter::find_description_file(app, "/nonexistent", &found),
              app / "config/kelo_hand.xml");
    EXPECT_TRUE(found);
}

// Writes, clears and reads of the same entries from three threads: a read
// finds either no value or one that was written to that very entry, never
// one older than a value it has already seen there (entry s takes the
// values k with k % 20 == s - 1, rising), and the writes that follow the
// clears all land.
TEST(ObjectDictionaryConcurrency, ValueWritesAndReadsFromSeveralThreads) {
    auto od = std::make_shared<ObjectDictionary>();
    for (std::uint8_t s = 1; s <= 20; ++s) od->add_object(0x2064, s, "P" + std::to_string(s), "int32", "rw");
    auto adapter = ObjectDictionaryAdapter::get(od);
    constexpr int kWrites = 20000;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // k = 41 goes to subindex 1 + 41 % 20 = 2, and the reader's check agrees: 41 % 20 is 2 -
        // 1.
        for (int k = 0; k < kWrites; ++k) adapter->set_value_by_index(0x2064, 1 + k % 20, OdValue(k));
        // Ends both the clearer and the reading loop below, which run for as long as the writer
        // does.
        stop = true;
    });
    std::thread clearer([&] {
        while (!stop) adapter->clear();
    });
    // 21 slots because subindexes start at 1; slot 0 stays unused.
    std::array<std::int64_t, 21> last{};  // by subindex; -1: nothing seen yet
    last.fill(-1);
    // Only the reading thread touches these, so they need no atomics.
    int wrong_entry = 0, went_back = 0;
    while (!stop) {
        for (std::uint8_t s = 1; s <= 20; ++s) {
            const auto v = adapter->get_value_by_index(0x2064, s);
            // Empty is a normal result here: not written yet, or just cleared.
            if (!v) continue;
            const std::int64_t k = v->as_int();
            if (k < 0 || k >= kWrites || k % 20 != s - 1) ++wrong_entry;
            // A single writer gives each entry rising values, so a smaller one than before would
            // be stale. An equal one is fine, as the loop may read the same write twice.
            if (k < last[s]) ++went_back;
            last[s] = std::max(last[s], k);
        }
    }
    writer.join();
    clearer.join();
    EXPECT_EQ(wrong_entry, 0);
    EXPECT_EQ(went_back, 0);
    // Once the threads are done, a write of each entry is read back as it is.
    for (std::uint8_t s = 1; s <= 20; ++s) adapter->set_value_by_index(0x2064, s, OdValue(kWrites + s));
    for (std::uint8_t s = 1; s <= 20; ++s) EXPECT_EQ(adapter->get_value_by_index(0x2064, s), OdValue(kWrites + s));
}

}  // namespace
