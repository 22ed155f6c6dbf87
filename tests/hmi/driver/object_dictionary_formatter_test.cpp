/*
 * Pins down how a device description in XML becomes dictionary entries, using small documents put
 * together by string helpers. The loader tests write such a document to a temporary folder and
 * load it either in one step or by hand. By hand the order is fixed: set the file, parse() to
 * collect records in the order their elements close, then xml_to_od() to filter those records into
 * entries. That closing order matters throughout, because the first record to claim a key or a
 * name keeps it. Other tests cover parse and load errors, the optional log sheet and the number
 * parsers.
 */
#include "driver/object_dictionary_formatter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "driver/object_dictionary_adapter.h"
#include "od_test_support.h"
#include "../zip_member.h"

namespace {

using od_test::TempDir;

// Puts the data types ahead of the objects, so records from data types win a contested key. A test
// that needs the opposite order has to write its own document.
std::string description(const std::string& data_types, const std::string& objects) {
    return "<?xml version=\"1.0\"?>\n<EtherCATInfo><Descriptions><Devices><Device><Profile><Dictionary>\n"
           "<DataTypes>\n" +
           data_types + "</DataTypes>\n<Objects>\n" + objects +
           "</Objects>\n</Dictionary></Profile></Device></Devices></Descriptions></EtherCATInfo>\n";
}

// An empty sub_idx, name or access leaves the whole element out instead of writing it empty, which
// is how the tests reach the counted sub-index and the default access. BitSize stays 32 for each
// type: a UINT item still loads as uint16, so the type text decides and not the size.
std::string sub_item(const std::string& sub_idx, const std::string& name, const std::string& type,
                     const std::string& access = "") {
    std::string s = "<SubItem>";
    if (!sub_idx.empty()) s += "<SubIdx>" + sub_idx + "</SubIdx>";
    if (!name.empty()) s += "<Name>" + name + "</Name>";
    s += "<Type>" + type + "</Type><BitSize>32</BitSize><BitOffs>16</BitOffs>";
    if (!access.empty()) s += "<Flags><Access>" + access + "</Access></Flags>";
    return s + "</SubItem>\n";
}

// For a structured type the name carries the object index in hex after "DT", so the sub-items of
// "DT2031" load under 0x2031.
std::string data_type(const std::string& name, const std::string& items) {
    return "<DataType><Name>" + name + "</Name><BitSize>48</BitSize>\n" + items + "</DataType>\n";
}

// The inner text goes last, after the object's own name and type. Sub-items placed there are
// nested in the object and therefore close before it does.
std::string object(const std::string& index, const std::string& name, const std::string& type,
                   const std::string& inner = "") {
    std::string s = "<Object><Index>" + index + "</Index>";
    if (!name.empty()) s += "<Name>" + name + "</Name>";
    return s + "<Type>" + type + "</Type><BitSize>32</BitSize>\n" + inner + "</Object>\n";
}

class LoaderTest : public ::testing::Test {
protected:
    std::shared_ptr<ObjectDictionary> load(const std::string& xml) {
        return od_test::load(tmp_.write("kelo_hand.xml", xml));
    }
    // The ASSERT leaves this helper alone, so the calling test goes on after a missing entry. The
    // last check holds for each entry tested this way: loading describes an entry but gives it no
    // value.
    void expect_entry(const ObjectDictionary& od, std::uint16_t index, std::uint8_t sub, const std::string& name,
                      const std::string& type, const std::string& access) {
        const auto e = od.get_object(index, sub);
        ASSERT_TRUE(e) << std::hex << index << "/" << int(sub);
        EXPECT_EQ(e->name, name);
        EXPECT_EQ(e->type, type);
        EXPECT_EQ(e->access, access);
        EXPECT_FALSE(e->value);
    }
    TempDir tmp_;
};

TEST_F(LoaderTest, StructuredTypeSubItemsBecomeEntriesWithTheirAccess) {
    const auto od = load(description(
        data_type("DT2001", sub_item("0", "SubIndex 000", "USINT", "ro") + sub_item("1", "Joint Info", "UDINT", "ro") +
                                sub_item("2", "Speed", "REAL")),
        object("#x2001", "Drive", "DT2001")));
    expect_entry(*od, 0x2001, 1, "Joint Info", "uint32", "ro");
    expect_entry(*od, 0x2001, 2, "Speed", "float", "rw");  // no access text: "rw"
    // Key 0x2001/0 has two candidates and neither becomes an entry: the sub-item is named
    // "SubIndex 000", and the object "Drive" has the structured type DT2001, which is no value
    // type.
    EXPECT_FALSE(od->get_object(0x2001, 0));               // SubIndex names and DT types skipped
    EXPECT_EQ(od->size(), 2u);
}

TEST_F(LoaderTest, PlainObjectGetsReadWriteWhateverItsFlags) {
    // Two things inside the object must be ignored: the Name within Info, which is not the
    // object's own, and the "ro" flag, which counts for sub-items but not for plain objects.
    // DefaultData is not taken as a value either, as expect_entry checks.
    const auto od = load(description("", object("#x2064", "F1J1 Position Actual Value", "DINT",
                                                "<Info><Name>not this</Name><DefaultData>00000000</DefaultData></Info>"
                                                "<Flags><Access>ro</Access></Flags>")));
    expect_entry(*od, 0x2064, 0, "F1J1 Position Actual Value", "int32", "rw");
    EXPECT_EQ(od->size(), 1u);
}

TEST_F(LoaderTest, ObjectsOutsideTheIndexRangeAreDropped) {
    const auto od = load(description(data_type("DT1018", sub_item("1", "Vendor ID", "UDINT", "ro")) +
                                         data_type("DT52A5", sub_item("1", "Past the end", "UDINT", "ro")),
                                     object("#x1018", "Identity", "DT1018", sub_item("1", "Vendor", "UDINT")) +
                                         object("#x1FFF", "Below", "UINT") + object("#x52A4", "Last", "UINT") +
                                         object("#x2000", "First", "UINT") + object("2002", "No hex mark", "UINT")));
    // Both ends of the range 0x2000 to 0x52A4 belong to it, and 0x1FFF and 0x52A5 are just
    // outside. The range applies to sub-items of data types and objects too, and "2002" is dropped
    // because it lacks the "#x" mark.
    EXPECT_EQ(od->size(), 2u);
    EXPECT_TRUE(od->get_object(0x52A4, 0));
    EXPECT_TRUE(od->get_object(0x2000, 0));
}

TEST_F(LoaderTest, TypeMapping) {
    struct Case {
        const char* file_type;
        const char* entry_type;  // nullptr: no entry
    };
    // The mapping does not follow the widths of the file types throughout: INT becomes int32, and
    // the 64-bit ULINT and LINT become uint32 and int32.
    const Case cases[] = {
        {"USINT", "uint8"}, {"SINT", "int8"},       {"UINT", "uint16"},  {"UDINT", "uint32"}, {"ULINT", "uint32"},
        {"INT", "int32"},   {"DINT", "int32"},      {"LINT", "int32"},   {"REAL", "float"},   {"BOOL", "bool"},
        {"LREAL", nullptr}, {"STRING(8)", nullptr}, {"UINT16", nullptr}, {"DT2000", nullptr},
    };
    std::string objects;
    int i = 0;
    for (const auto& c : cases) {
        objects += object("#x" + std::to_string(3000 + i), std::string("T ") + c.file_type, c.file_type);
        ++i;
    }
    const auto od = load(description("", objects));
    i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_type);
        const auto e = od->get_object(static_cast<std::uint16_t>(0x3000 + i), 0);
        if (c.entry_type) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->type, c.entry_type);
        } else {
            EXPECT_FALSE(e);
        }
        ++i;
    }
}

TEST_F(LoaderTest, FirstRecordInTheFileWinsAKey) {
    // Data types come first: the data type's sub-item wins over the object's.
    auto od = load(description(data_type("DT2003", sub_item("1", "From type", "UDINT", "ro")),
                               object("#x2003", "Obj", "DT2003", sub_item("1", "From object", "UINT", "rw"))));
    expect_entry(*od, 0x2003, 1, "From type", "uint32", "ro");
    // The record that lost the key must not leave its name behind in the name lookup.
    EXPECT_FALSE(od->has_name("From object"));

    // With the objects first, the object's sub-item wins.
    TempDir other;
    // Written out by hand because description() puts the data types first. The root element here
    // is a plain "r", so the loader does not depend on the outer EtherCATInfo structure.
    const auto file = other.write(
        "k.xml", "<r><Objects>" + object("#x2003", "Obj", "DT2003", sub_item("1", "From object", "UINT", "rw")) +
                     "</Objects><DataTypes>" + data_type("DT2003", sub_item("1", "From type", "UDINT", "ro")) +
                     "</DataTypes></r>");
    od = od_test::load(file);
    expect_entry(*od, 0x2003, 1, "From object", "uint16", "rw");
}

TEST_F(LoaderTest, SkipRulesInTheirOrder) {
    const auto od =
        load(description("", object("#x2010", "Kept", "UINT") +
                                 object("#x2011", "Has SubIndex inside", "UINT") +  // "SubIndex" in the name
                                 object("#x2012", "Kept", "UDINT") +                // a name that exists
                                 object("#x2013", "Unknown type", "LREAL") +
                                 // Another text for the key 0x2010: the key exists, so the
                                 // record is skipped and its name stays free for a later one.
                                 object("#x02010", "Late name", "UINT") + object("#x2014", "Late name", "UDINT")));
    expect_entry(*od, 0x2010, 0, "Kept", "uint16", "rw");
    EXPECT_FALSE(od->get_object(0x2011, 0));
    EXPECT_FALSE(od->get_object(0x2012, 0));
    EXPECT_FALSE(od->get_object(0x2013, 0));
    // This entry exists only because the skipped "#x02010" record did not claim its name. Had it
    // done so, 0x2014 would have been dropped for a name that exists, just as 0x2012 was.
    expect_entry(*od, 0x2014, 0, "Late name", "uint32", "rw");
    EXPECT_EQ(od->size(), 2u);
}

TEST_F(LoaderTest, SubIndexNamesTakeTheDataTypeSubItemName) {
    const auto od = load(description(
        // The type's own sub-item is no entry (unknown type), so the object's
        // sub-item, renamed after it, supplies the entry.
        data_type("DT2020", sub_item("1", "Beta", "STRING(4)", "ro")),
        object("#x2020", "Obj", "DT2020", sub_item("1", "SubIndex 001", "UINT", "rw")) +
            object("#x2021", "Obj 2", "DT9999", sub_item("1", "SubIndex 001", "UINT", "rw"))));
    // The new name is found through the object's type and the sub-index: DT2020, item 1, gives
    // "Beta". The type's item supplies the name although its own STRING(4) type keeps it from
    // becoming an entry.
    expect_entry(*od, 0x2020, 1, "Beta", "uint16", "rw");
    EXPECT_FALSE(od->get_object(0x2021, 1));  // no known type: the SubIndex name stays, skipped
}

TEST_F(LoaderTest, SubItemsWithoutSubIdxAreCountedFromZero) {
    // An item with neither SubIdx nor Name uses up no number, so "One" gets sub-index 1 and not 2.
    // No object refers to DT2031, yet its items load, since the index comes from the type's name.
    const auto od = load(description(
        data_type("DT2031", sub_item("", "Zero", "USINT") + sub_item("", "", "USINT") + sub_item("", "One", "USINT")),
        object("#x2030", "Counted", "UINT", sub_item("", "First", "USINT") + sub_item("", "Second", "USINT"))));
    // The object's sub-items complete before the object, so "First" takes 0x2030/0.
    expect_entry(*od, 0x2030, 0, "First", "uint8", "rw");
    expect_entry(*od, 0x2030, 1, "Second", "uint8", "rw");
    expect_entry(*od, 0x2031, 0, "Zero", "uint8", "rw");
    expect_entry(*od, 0x2031, 1, "One", "uint8", "rw");  // a sub-item with neither is dropped
    // The object itself would take 0x2030/0, but "First" already holds that key when the object
    // closes.
    EXPECT_FALSE(od->has_name("Counted"));
    EXPECT_EQ(od->size(), 4u);
}

TEST_F(LoaderTest, BadNumbersAndBrokenFilesFailTheParse) {
    // The first three cases are well-formed XML with a number that cannot be read: hex in an
    // object index, hex after "DT", and decimal in SubIdx. The other two fail as XML.
    const std::pair<const char*, std::string> cases[] = {
        {"bad object index", description("", object("#xZZ12", "Bad", "UINT"))},
        {"bad data-type name", description(data_type("DTnothex", sub_item("1", "A", "UINT")), "")},
        {"bad SubIdx", description("", object("#x2040", "Obj", "DT2040", sub_item("one", "A", "UINT")))},
        {"not well-formed", "<EtherCATInfo><Object><Index>#x2000</Index></EtherCATInfo>"},
        {"empty file", ""},
    };
    for (const auto& [what, xml] : cases) {
        SCOPED_TRACE(what);
        TempDir tmp;
        const auto file = tmp.write("bad.xml", xml);
        auto od = std::make_shared<ObjectDictionary>();
        ObjectDictionaryFormatter formatter(od, file);
        try {
            formatter.parse();
            // ADD_FAILURE records the failure without leaving the loop, so the remaining cases
            // still run.
            ADD_FAILURE() << "parse succeeded";
        } catch (const DeviceDescriptionError& e) {
            // The message has to name the file, so that a user can tell which description was
            // rejected.
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
        // A failed parse must not leave the formatter marked as parsed.
        EXPECT_FALSE(formatter.parsed());
    }
}

TEST_F(LoaderTest, KeptRecordWithoutANameFailsTheLoadWithItsKey) {
    const auto file =
        tmp_.write("noname.xml", description("", object("#x1000", "", "UINT") +  // dropped: out of range
                                                     object("#x2050", "Named", "UINT") + object("#x2051", "", "UINT")));
    auto od = std::make_shared<ObjectDictionary>();
    auto adapter = ObjectDictionaryAdapter::get(od);
    adapter->set_description_file(file);
    // Stands outside the try block on purpose: a missing name is no parse error, and an exception
    // here would fail the test. The error belongs to xml_to_od(), after the range filter, which is
    // why the nameless #x1000 does no harm.
    adapter->od_formatter().parse();
    try {
        adapter->xml_to_od();
        FAIL() << "load succeeded";
    } catch (const DeviceDescriptionError& e) {
        // Without a name the key is what identifies the record, so the message must contain it.
        // Looking for "#x2051" also shows that the dropped #x1000 was not the one reported.
        EXPECT_NE(std::string(e.what()).find("#x2051"), std::string::npos) << e.what();
    }
}

TEST_F(LoaderTest, InfoMarkIsAFlagNotADepth) {
    // The inner Info of the sub-item ends the mark, so the Name that follows
    // inside the object's still open Info is taken as the object's own.
    const auto od = load(description(
        "", object("#x2070", "Own name", "UINT",
                   "<Info><SubItem><Name>Inner</Name><Type>STRING(2)</Type><Info><DefaultData>00</DefaultData>"
                   "</Info></SubItem><Name>Taken after the inner Info</Name></Info>")));
    expect_entry(*od, 0x2070, 0, "Taken after the inner Info", "uint16", "rw");
}

// Runs the test body in another working directory and goes back after it.
class WorkingDirectory {
public:
    // old_ is set in the initializer list, before the directory changes. The working directory
    // belongs to the whole process, so code running at the same time on another thread would see
    // the change too.
    explicit WorkingDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    // Runs when the test body ends, also after a failed ASSERT, and so before the fixture's tmp_
    // is destroyed. The process has then left the temporary folder.
    ~WorkingDirectory() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

using hmi_test::unzip_member;

TEST_F(LoaderTest, OutputOptionKeepsARowAndALinePerEntryAndSavesTheSheet) {
    const auto file = tmp_.write("out.xml", description("", object("#x2064", "F1J1 Position Actual Value", "DINT") +
                                                                object("#x2065", "Skipped", "LREAL") +
                                                                object("#x2066", "B &amp; &lt;S&gt; Name", "UINT")));
    // Must exist before the load, or the lines counted below would not be captured.
    od_test::LogCapture log;
    // The sheet is saved under a relative name, so the test moves into the temporary folder to
    // keep it out of the directory the tests were started from.
    WorkingDirectory cwd(tmp_.path());
    auto od = std::make_shared<ObjectDictionary>();
    auto adapter = ObjectDictionaryAdapter::get(od, /*output=*/true);
    adapter->set_description_file(file);
    adapter->od_formatter().parse();
    adapter->xml_to_od();
    // Two rows for three objects: the LREAL object becomes no entry and therefore gets no row.
    ASSERT_EQ(adapter->log_rows().size(), 2u);
    const auto& row = adapter->log_rows()[0];
    EXPECT_EQ(row.name, "F1J1 Position Actual Value");
    EXPECT_EQ(row.main_index, "0x2064");
    EXPECT_EQ(row.sub_index, 0);
    EXPECT_EQ(row.timestamp.size(), 19u);  // %Y-%m-%d %H:%M:%S
    EXPECT_EQ(log->count(LogLevel::Info, "F1J1 Position Actual Value 0x2064 0"), 1u);

    // The sheet in the working directory: headers, then one row per entry.
    const auto sheet_file = tmp_.path() / "object_dictionary_log.xlsx";
    ASSERT_TRUE(std::filesystem::exists(sheet_file));
    EXPECT_EQ(log->count(LogLevel::Info, "Excel log file saved: object_dictionary_log.xlsx"), 1u);
    const std::string workbook = unzip_member(sheet_file, "xl/workbook.xml");
    EXPECT_NE(workbook.find("name=\"Object Dictionary Log\""), std::string::npos) << workbook;
    const std::string strings = unzip_member(sheet_file, "xl/sharedStrings.xml");
    for (const char* text : {"Object Name", "Main Index", "Sub Index", "Timestamp", "F1J1 Position Actual Value",
                             "0x2064", "B &amp; &lt;S&gt; Name", "0x2066", row.timestamp.c_str()}) {
        // The surrounding ">" and "<" make the search match a complete text, not part of a longer
        // one. The name with special characters is compared in its escaped form, as it stands in
        // the sheet's XML.
        EXPECT_NE(strings.find(std::string(">") + text + "<"), std::string::npos) << text << "\n" << strings;
    }
    const std::string sheet = unzip_member(sheet_file, "xl/worksheets/sheet1.xml");
    // Row 1 holds the headers and rows 2 and 3 the two entries, so C2 is the first sub-index, D3
    // the last timestamp, and a cell A4 would mean one row too many.
    EXPECT_NE(sheet.find("<c r=\"C2\""), std::string::npos) << sheet;  // the sub index, a number
    EXPECT_NE(sheet.find("<c r=\"D3\""), std::string::npos) << sheet;
    EXPECT_EQ(sheet.find("<c r=\"A4\""), std::string::npos) << sheet;
    // Widths: the longest text plus 2 (the name column: 26 + 2).
    EXPECT_NE(sheet.find("width=\"28.7109375\""), std::string::npos) << sheet;

    // Parsing and loading again adds nothing.
    adapter->od_formatter().parse();
    // The keys and names are already in the dictionary, so the records are skipped and no row is
    // logged twice.
    adapter->xml_to_od();
    EXPECT_EQ(od->size(), 2u);
    EXPECT_EQ(adapter->log_rows().size(), 2u);
}

TEST_F(LoaderTest, OutputOptionLogsAFailedSheet) {
    const auto file = tmp_.write("out.xml", description("", object("#x2064", "A", "DINT")));
    // A folder in the file's place: the workbook cannot be written.
    std::filesystem::create_directories(tmp_.path() / "object_dictionary_log.xlsx");
    od_test::LogCapture log;
    WorkingDirectory cwd(tmp_.path());
    auto od = std::make_shared<ObjectDictionary>();
    auto adapter = ObjectDictionaryAdapter::get(od, /*output=*/true);
    adapter->set_description_file(file);
    adapter->od_formatter().parse();
    adapter->xml_to_od();
    // The failed sheet is logged but does not fail the load: xml_to_od() returns normally and the
    // entry is there.
    EXPECT_EQ(od->size(), 1u);
    bool failed = false;
    for (const auto& line : log->lines()) {
        // rfind with position 0 tests whether the message starts with this text. What follows the
        // prefix is left open.
        if (line.level == LogLevel::Error && line.message.rfind("Error saving excel file: ", 0) == 0) failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(log->count(LogLevel::Info, "Excel log file saved: object_dictionary_log.xlsx"), 0u);
}

TEST_F(LoaderTest, ParseResultTables) {
    const auto file = tmp_.write(
        "k.xml", description(data_type("DT2060", sub_item("0", "SubIndex 000", "USINT") + sub_item("1", "A", "UINT")) +
                                 data_type("UDINT", ""),
                             object("#x2060", "Obj", "DT2060", sub_item("1", "SubIndex 001", "UINT"))));
    auto od = std::make_shared<ObjectDictionary>();
    ObjectDictionaryFormatter formatter(od, file);
    const XmlDict& dict = formatter.parse();
    // Four records: two sub-items of the type, the object's sub-item and the object. Data types
    // are kept in their own table and add no record for themselves, so the empty UDINT type is not
    // counted here.
    ASSERT_EQ(dict.objects.size(), 4u);
    // Completion order: the type's sub-items, then the sub-object, then its object.
    EXPECT_EQ(dict.objects[0].key, "DT2060.0");
    EXPECT_EQ(dict.objects[1].key, "DT2060.1");
    EXPECT_EQ(dict.objects[2].key, "#x2060.1");
    // The file says "SubIndex 001"; the name comes from item 1 of DT2060. The new name is already
    // in place when parse() returns, before xml_to_od() runs.
    EXPECT_EQ(dict.objects[2].name, "A");  // renamed after the pass
    EXPECT_EQ(dict.objects[2].parent, "#x2060");
    EXPECT_EQ(dict.objects[3].key, "#x2060");
    ASSERT_EQ(dict.objects[3].sub_objects.size(), 1u);
    EXPECT_EQ(dict.data_types.count("DT2060"), 1u);
    // A type without sub-items is recorded too, so being in this table does not mean that a type
    // is structured.
    EXPECT_EQ(dict.data_types.count("UDINT"), 1u);
    // "SubIndex 000" counts here, because names of that kind are filtered out while loading and
    // not while parsing.
    EXPECT_EQ(dict.data_types.at("DT2060").sub_items.size(), 2u);
}

TEST(LoaderNumbers, HexAndDecimalTexts) {
    // parse_hex expects the digits without the "#x" mark. It accepts spaces around them and a "0x"
    // prefix, so "0x10" gives 16.
    EXPECT_EQ(ObjectDictionaryFormatter::parse_hex("2064"), 0x2064);
    EXPECT_EQ(ObjectDictionaryFormatter::parse_hex(" 52a4 "), 0x52A4);
    EXPECT_EQ(ObjectDictionaryFormatter::parse_hex("0x10"), 0x10);
    EXPECT_EQ(ObjectDictionaryFormatter::parse_decimal("17"), 17);
    // The whole text has to be a number: "12G" is rejected instead of being read as 0x12, and "0x"
    // fails because no digit follows the prefix.
    for (const char* bad : {"", "x", "12G", "0x", "1 2"}) {
        EXPECT_THROW(ObjectDictionaryFormatter::parse_hex(bad), DeviceDescriptionError) << bad;
    }
    // Decimal texts are just as strict: "1a" does not pass as 1, and a hex prefix is an error
    // here.
    for (const char* bad : {"", "1a", "0x1", "one"}) {
        EXPECT_THROW(ObjectDictionaryFormatter::parse_decimal(bad), DeviceDescriptionError) << bad;
    }
}

}  // namespace
