// The texts the importer takes from recorded lines: patches, structured edits, messages and
// the filter of injected context blocks.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/agent/codex/internal/import.h"

namespace velnor::agent::codex {
namespace {

namespace bj = boost::json;

// Parses JSON text into the value it denotes, so J("42") is a number, while S("42") is a string
// with two characters.
bj::value J(std::string_view text) { return base::json::Parse(text).value(); }
bj::value S(std::string_view text) { return bj::string(text); }

TEST(ImportedPatch, SectionsGiveOneLocationAndItemEach) {
  // The three lists run in parallel, with one entry for each section expected to survive, in patch
  // order. Empty lists mean that the patch gives no result.
  struct Case {
    std::string name, patch;
    std::vector<std::string> paths;
    std::vector<std::string> texts, kinds;
  };
  const std::vector<Case> cases = {
      {"update moved",
       "*** Begin Patch\n*** Update File: a.txt\n*** Move to: b.txt\n@@\n-x\n+y\n*** End Patch",
       {"b.txt"},
       {"--- a/a.txt\n+++ b/b.txt\n@@\n-x\n+y"},
       {"update"}},
      {"add strips one plus",
       "*** Add File: n.txt\n+one\n++two\nthree",
       {"n.txt"},
       {"one\n+two\nthree"},
       {"add"}},
      {"delete", "*** Delete File: d.txt\n-gone", {"d.txt"}, {"gone"}, {"delete"}},
      {"blank header path dropped with body",
       "*** Add File:   \n+lost\n*** Add File: k\n+kept",
       {"k"},
       {"kept"},
       {"add"}},
      {"no blank after colon is body",
       "*** Add File: a\n+x\n*** Add File:b",
       {"a"},
       {"x\n*** Add File:b"},
       {"add"}},
      {"lines before first header dropped, after end kept",
       "junk\n*** Begin Patch\n*** Add File: a\n+x\n*** End Patch\ntrailer",
       {"a"},
       {"x\ntrailer"},
       {"add"}},
      {"crlf", "*** Add File: a\r\n+x\r\n+y", {"a"}, {"x\ny"}, {"add"}},
      {"no header", "just text", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The patch goes in as a plain string. None of the cases is a JSON object, so the parser works
    // on the trimmed string itself.
    ImportedPatch got = ParseImportedCodexPatch(S(c.patch));
    // These two checks stop the case at once, because the loop below indexes both results by the
    // expected count.
    ASSERT_EQ(got.locations.size(), c.paths.size());
    ASSERT_EQ(got.content.size(), c.paths.size());
    for (size_t i = 0; i < c.paths.size(); ++i) {
      EXPECT_EQ(got.locations[i].path, c.paths[i]);
      // A patch names files but no line numbers that the parser would read, so line stays unset.
      EXPECT_FALSE(got.locations[i].line);
      EXPECT_EQ(got.content[i].type, "text");
      EXPECT_EQ(got.content[i].path, c.paths[i]);
      EXPECT_EQ(got.content[i].text, c.texts[i]);
      EXPECT_EQ(got.content[i].change_kind, c.kinds[i]);
    }
  }
}

TEST(ImportedPatch, TextFromObjectEntriesOrPlainText) {
  // The string is parsed as JSON first, then "patch" wins over "input" and loses its outer blanks.
  EXPECT_EQ(ImportedCodexPatchText(S(R"({"patch":" *** Add File: a\n+x ","input":"y"})")),
            "*** Add File: a\n+x");
  EXPECT_EQ(ImportedCodexPatchText(S(R"({"patch":"  ","input":"y"})")), "y");
  // An object without either member falls back to the string that held it, not to "".
  EXPECT_EQ(ImportedCodexPatchText(S(R"({"other":1})")), R"({"other":1})");
  EXPECT_EQ(ImportedCodexPatchText(S("  raw  ")), "raw");
  // A number is neither a string nor an object, so no patch text can come from it.
  EXPECT_EQ(ImportedCodexPatchText(J("42")), "");
}

TEST(ImportedInput, TextAndObject) {
  EXPECT_EQ(ImportedCodexInputText(J("null")), "");
  EXPECT_EQ(ImportedCodexInputText(S("  a  ")), "a");
  // A blank string is not reduced to "": it is written as JSON, quotes included.
  EXPECT_EQ(ImportedCodexInputText(S("   ")), "\"   \"");
  // The members come out sorted, "a" before "b", although the input has them the other way round.
  EXPECT_EQ(ImportedCodexInputText(J(R"({"b":1,"a":[true]})")), R"({"a":[true],"b":1})");
  EXPECT_TRUE(ImportedCodexInputObject(S(R"( {"a":1} )")));
  // These three are valid JSON, so they show that the result depends on the value being an object
  // and not just on parsing.
  EXPECT_FALSE(ImportedCodexInputObject(S("null")));
  EXPECT_FALSE(ImportedCodexInputObject(S("[1]")));
  EXPECT_FALSE(ImportedCodexInputObject(J("3")));
}

TEST(ImportedStructuredEdit, DiffOrAddItem) {
  // With only the new string given, the item is still a diff, and the path loses its blanks.
  auto diff = ImportedCodexStructuredEditContent(J(R"({"path":" p ","new_string":"n"})"));
  ASSERT_EQ(diff.size(), 1u);
  EXPECT_EQ(diff[0].type, "diff");
  EXPECT_EQ(diff[0].path, "p");
  // Comparing with a filled optional tells an empty old text from one that was never set.
  EXPECT_EQ(diff[0].old_text, std::optional<std::string>(""));
  EXPECT_EQ(diff[0].new_text, "n");

  // This input is a string holding JSON, with the path under its second name. Empty content must
  // still give an item.
  auto add = ImportedCodexStructuredEditContent(S(R"({"file_path":"f","content":""})"));
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0].type, "text");
  EXPECT_EQ(add[0].change_kind, "add");
  EXPECT_EQ(add[0].text, "");
  EXPECT_EQ(add[0].path, "f");

  // Neither content without a path nor content that is not a string can describe a file.
  EXPECT_TRUE(ImportedCodexStructuredEditContent(J(R"({"content":"x"})")).empty());
  EXPECT_TRUE(ImportedCodexStructuredEditContent(J(R"({"path":"p","content":3})")).empty());
}

TEST(ImportedMessages, TextsAndInjectedBlocks) {
  EXPECT_EQ(
      ExtractCodexMessageText(J(
          R"([{"type":"output_text","text":" a "},{"type":"reasoning","text":"no"},{"type":"text","text":"b"}])")),
      "a\n\nb");
  // A bare string gives nothing here, although ExtractCodexImportedUserText accepts one, as " hi "
  // shows below.
  EXPECT_EQ(ExtractCodexMessageText(S("plain")), "");

  // The context block and the request are separate blocks of one turn, so the filter can drop the
  // first and keep the second.
  const bj::value env_then_request = J(
      R"([{"type":"input_text","text":"<environment_context>\n<cwd>/x</cwd>\n</environment_context>"},{"type":"input_text","text":"fix the bug"}])");
  EXPECT_EQ(ExtractCodexImportedUserText(env_then_request), "fix the bug");
  EXPECT_EQ(ExtractCodexUserPreview(env_then_request), "fix the bug");
  // Both blocks are meaningful, which shows that the preview takes the last one and does not join
  // them.
  EXPECT_EQ(ExtractCodexUserPreview(
                J(R"([{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}])")),
            "b");
  EXPECT_EQ(ExtractCodexImportedUserText(S("<skills_instructions>x</skills_instructions>")), "");
  EXPECT_EQ(ExtractCodexImportedUserText(S(" hi ")), "hi");

  struct Case {
    std::string text;
    bool meaningful;
  };
  // The near misses matter most: text after the closing tag, an underscore in place of the blank,
  // and upper-case tags all keep the text meaningful.
  for (const Case& c : std::vector<Case>{
           {"", false},
           {"  \n ", false},
           {"<environment_context>x</environment_context>", false},
           {"<environment_context>x</environment_context> and more", true},
           {"<permissions instructions>x</permissions instructions>", false},
           {"<permissions_instructions>x</permissions_instructions>", true},
           {"# AGENTS.md instructions for /x\n<INSTRUCTIONS>y</INSTRUCTIONS>", false},
           {"<ENVIRONMENT_CONTEXT>x</ENVIRONMENT_CONTEXT>", true},
           {"hello", true},
       }) {
    EXPECT_EQ(IsMeaningfulCodexUserText(c.text), c.meaningful) << c.text;
  }
}

}  // namespace
}  // namespace velnor::agent::codex
