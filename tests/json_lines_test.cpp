// A test tool's JSON line reaches the harness with its text unchanged, whether
// its writer sends the characters beyond ASCII as they are, as the tools' own
// writer does, or escaped, those beyond U+FFFF as surrogate pairs, as a writer
// bound to ASCII does (a line written out by hand here, so that the harness's
// reader is not checked against the writer of the same library alone).

#include <gtest/gtest.h>

#include <string>

#include "testtools/json_line.h"
#include "tests/expected_texts.h"
#include "tests/wine_harness.h"

namespace {

std::string ZoesCompletionText() {
    return expected::CompletionText("C:\\Users\\Zo\u00eb\\AppData\\Local\\FenolaDraweti",
                                    "C:\\Users\\Zo\u00eb\\Desktop\\Fenola Draweti.lnk");
}

// The completion box's caption and text, and the text once more as a row, as
// the tools write them.
std::string WrittenByTheTools() {
    return json_line({{"caption", expected::kCompletionCaption},
                      {"text", ZoesCompletionText()},
                      {"rows", JsonReport::array({ZoesCompletionText()})}});
}

// The same line, every character beyond ASCII escaped.
std::string EscapedByHand() {
    const std::string text =
        R"(\ud83c\udf89 Instalasi Selesai dengan Sukses!\n\n)"
        R"(\u2022 Lokasi Instalasi : C:\\Users\\Zo\u00eb\\AppData\\Local\\FenolaDraweti\n)"
        R"(\u2022 Shortcut Desktop : C:\\Users\\Zo\u00eb\\Desktop\\Fenola Draweti.lnk\n\n)"
        R"(\ud83d\udc49 Sekarang Anda cukup mengklik dua kali ikon shortcut 'Fenola Draweti' di Desktop Anda )"
        R"(untuk langsung bermain dan belajar!\n\nApakah Anda ingin membuka aplikasi sekarang?)";
    return R"({"caption":"Instalasi Sukses - Fenola Draweti","text":")" + text + R"(","rows":[")" + text +
           R"("]})";
}

struct Case {
    const char* name;
    std::string (*line)();
    const char* first_emoji_as_written;  // U+1F389, as it stands in the line
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {.name = "Unescaped", .line = WrittenByTheTools, .first_emoji_as_written = "\U0001F389"},
    {.name = "EscapedAsSurrogatePairs", .line = EscapedByHand, .first_emoji_as_written = "\\ud83c\\udf89"},
};

class ToolLineToHarness : public ::testing::TestWithParam<Case> {};

TEST_P(ToolLineToHarness, CompletionTextArrivesUnchanged) {
    const Case& c = GetParam();
    const std::string line = c.line();
    ASSERT_NE(line.find(c.first_emoji_as_written), std::string::npos) << line;

    wine_harness::TemporaryFolder folder("fenola-json-lines-");
    const wine_harness::fs::path report = folder.path() / "boxes.jsonl";
    wine_harness::write_file(report, line + "\n");
    const std::vector<wine_harness::JsonObject> read = wine_harness::read_json_lines(report);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].at("caption").text, expected::kCompletionCaption);
    EXPECT_EQ(read[0].at("text").text, ZoesCompletionText());
    EXPECT_EQ(read[0].at("rows").items, std::vector<std::string>{ZoesCompletionText()});
}

INSTANTIATE_TEST_SUITE_P(Writers, ToolLineToHarness, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The line keeps the fields in the order given, as `make bench` reads a box's
// line (what the box shows, then what was pressed), and bytes that are not
// UTF-8 become U+FFFD rather than an exception that would lose the report.
TEST(ToolLine, KeepsTheFieldOrderAndReplacesBytesThatAreNotUtf8) {
    const std::string line = json_line({{"caption", "Zo\xeb"},
                                        {"buttons", JsonReport::array({"yes", "no"})},
                                        {"pressed", "yes"},
                                        {"seen_ms", 1700000000123LL}});
    EXPECT_EQ(line, "{\"caption\":\"Zo\xef\xbf\xbd\",\"buttons\":[\"yes\",\"no\"],\"pressed\":\"yes\","
                    "\"seen_ms\":1700000000123}");
}

}  // namespace
