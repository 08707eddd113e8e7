// A test tool's JSON line reaches the harness with its text unchanged, whether
// the writer sends the characters beyond ASCII as they are or escaped, those
// beyond U+FFFF as surrogate pairs.

#include <gtest/gtest.h>

#include <string>

#include "testtools/json_string.h"
#include "tests/expected_texts.h"
#include "tests/wine_harness.h"

namespace {

struct Case {
    const char* name;
    bool escape_non_ascii;
    const char* first_emoji_as_written;  // U+1F389, as it stands in the line
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {.name = "Unescaped", .escape_non_ascii = false, .first_emoji_as_written = "\U0001F389"},
    {.name = "EscapedAsSurrogatePairs", .escape_non_ascii = true, .first_emoji_as_written = "\\ud83c\\udf89"},
};

class ToolLineToHarness : public ::testing::TestWithParam<Case> {};

TEST_P(ToolLineToHarness, CompletionTextArrivesUnchanged) {
    const Case& c = GetParam();
    const std::string text = expected::CompletionText("C:\\Users\\Zo\u00eb\\AppData\\Local\\FenolaDraweti",
                                                      "C:\\Users\\Zo\u00eb\\Desktop\\Fenola Draweti.lnk");
    const std::string line = "{\"caption\":" + json_string(expected::kCompletionCaption, c.escape_non_ascii) +
                             ",\"text\":" + json_string(text, c.escape_non_ascii) + ",\"rows\":[" +
                             json_string(text, c.escape_non_ascii) + "]}";
    ASSERT_NE(line.find(c.first_emoji_as_written), std::string::npos) << line;

    wine_harness::TemporaryFolder folder("fenola-json-lines-");
    const wine_harness::fs::path report = folder.path() / "boxes.jsonl";
    wine_harness::write_file(report, line + "\n");
    const std::vector<wine_harness::JsonObject> read = wine_harness::read_json_lines(report);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].at("caption").text, expected::kCompletionCaption);
    EXPECT_EQ(read[0].at("text").text, text);
    EXPECT_EQ(read[0].at("rows").items, std::vector<std::string>{text});
}

INSTANTIATE_TEST_SUITE_P(Writers, ToolLineToHarness, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
