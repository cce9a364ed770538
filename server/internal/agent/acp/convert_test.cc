// The pure rules of the adapter: which tools are the agent's todo list, the shortening of raw
// updates in the log, and the catalogues made of configuration options and session states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "server/internal/agent/acp/internal/catalog.h"
#include "server/internal/agent/acp/internal/client.h"

namespace velnor::agent::acp {
namespace {

namespace acplib = ::velnor::acp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

acplib::RawJSON Raw(std::string text) { return acplib::RawJSON{std::move(text)}; }

TEST(TodoTool, TitleKindAndPayload) {
  struct Case {
    std::string title, kind, input, output;
    bool todo;
  };
  for (const Case& c : std::vector<Case>{
           {"TodoWrite", "other", "", "", true},
           {" todowrite ", "", "", "", true},
           {"TodoWrite", "todo", "", "", true},
           {"TodoWrite", "edit", "", "", false},
           {"Update todos", "other", R"("{\"todos\":[]}")", "", true},
           {"Update todos", "OTHER", R"({"todos":null})", "", true},
           {"Update todos", "other", "", R"({"metadata":{"todos":null}})", true},
           {"Update todos", "other", R"({"items":[]})", R"({"metadata":{}})", false},
           {"Update todos", "other", R"("not json")", "", false},
           {"todos", "other", R"({"todos":[]})", "", false},
           {"Read file", "other", R"({"todos":[]})", "", false},
       }) {
    // The streamed fields identify the failing row, since the expectations of all rows share this
    // line.
    EXPECT_EQ(IsTodoTool(c.title, c.kind, Raw(c.input), Raw(c.output)), c.todo)
        << c.title << " / " << c.kind << " / " << c.input << " / " << c.output;
  }
}

// The 2000 bytes of image data push the JSON past the limit of 1024 bytes. The cut text plus the
// 14 bytes of "...(truncated)" makes 1038.
TEST(Conversion, DroppedUpdatesAreLoggedShortened) {
  acplib::SessionUpdate raw;
  raw.agent_message_chunk = acplib::SessionUpdateAgentMessageChunk{
      .content = {.image = acplib::ContentBlockImage{.data = std::string(2000, 'A'),
                                                     .mime_type = "image/png"}}};
  const std::string text = TruncateRawJSON(raw);
  EXPECT_EQ(text.size(), 1038u);
  EXPECT_TRUE(text.ends_with("...(truncated)"));
  base::CaptureLogs(true);
  // Type and member agree here, but the content is an image without text, so the update is still
  // dropped and logged under its own tag.
  ConvertedEvent ev = ConvertEvent(SessionUpdate{.type = "message_chunk", .raw = raw});
  EXPECT_TRUE(ev.type.empty());
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/acp] unhandled.agent_message_chunk raw="));

  acplib::SessionUpdate small;
  // An update kind the converter has no event for. Its JSON is below the limit, so it comes back
  // whole and without the marker.
  small.plan_removed = acplib::SessionUpdatePlanRemoved{.id = "p"};
  EXPECT_EQ(TruncateRawJSON(small), R"({"id":"p","sessionUpdate":"plan_removed"})");
  // With no member set there is nothing to marshal, and the fixed error text is returned.
  EXPECT_EQ(TruncateRawJSON(acplib::SessionUpdate{}), R"({"marshal_error":true})");
  // An empty type matches no branch, so the log tag is "update_type" and not the name of a
  // payload.
  EXPECT_TRUE(ConvertEvent(SessionUpdate{.type = "", .raw = small}).type.empty());
  EXPECT_THAT(base::TakeCapturedLogs(), HasSubstr("[agent/acp] unhandled.update_type raw="));
  base::CaptureLogs(false);
}

TEST(Conversion, PlanUpdateByContent) {
  acplib::SessionUpdate items;
  items.plan_update = acplib::SessionPlanUpdate{
      .plan = {.items = acplib::PlanUpdateContentItems{
                   .entries = {{.content = "x", .status = "in_progress"}}, .id = "i"}}};
  ConvertedEvent ev = ConvertEvent(SessionUpdate{.type = "plan_update", .raw = items});
  ASSERT_EQ(ev.type, "todo_update");
  EXPECT_EQ(std::get<types::TodoUpdate>(ev.data).items,
            (std::vector<types::TodoItem>{{.content = "x", .status = "in_progress"}}));

  acplib::SessionUpdate empty_plan;
  // The older-style member plan is accepted under the same type. Its one entry is blank, so items
  // must stay unset and not become an empty list.
  empty_plan.plan = acplib::SessionUpdatePlan{.entries = {{.content = "  "}}};
  ev = ConvertEvent(SessionUpdate{.type = "plan_update", .raw = empty_plan});
  ASSERT_EQ(ev.type, "todo_update");
  EXPECT_EQ(std::get<types::TodoUpdate>(ev.data).items, std::nullopt);
}

// ---- catalogues ----

acplib::SessionConfigOption Select(std::string category, std::string current,
                                   std::vector<acplib::SessionConfigSelectOption> values) {
  // The id is the same for each option built here; the lookups under test go by category and kind.
  acplib::SessionConfigOption o;
  o.select = acplib::SessionConfigOptionSelect{
      .category = std::move(category), .current_value = std::move(current), .id = "id"};
  o.select->options.ungrouped = std::move(values);
  return o;
}

// Two near misses come first: a boolean option with the right category and a select option whose
// category differs in case. The third must be found past them, its value " m2 " trimmed to "m2"
// and its empty name replaced by that id.
TEST(Catalog, OptionsAreFoundByExactCategoryAndSelectKind) {
  acplib::SessionConfigOption boolean;
  boolean.boolean = acplib::SessionConfigOptionBoolean{.category = "model", .id = "b"};
  std::vector<acplib::SessionConfigOption> options = {
      boolean, Select("Model", "x", {}), Select("model", " m2 ", {{.name = "", .value = " m2 "}})};
  EXPECT_EQ(ConfigOptionCurrentValue(options, "model"), "m2");
  // Without the exact match neither near miss is used as a fallback.
  EXPECT_EQ(FindSelectConfigOption({boolean, Select("Model", "x", {})}, "model"), nullptr);
  EXPECT_EQ(MapModelConfigOptions(options),
            (types::ModelList{.current_model_id = "m2", .models = {{.id = "m2", .name = "m2"}}}));
  // Without a thought-level option no model supports an effort.
  EXPECT_FALSE(MapModelConfigOptions(options).models[0].support_effort);
}

TEST(Catalog, BlankOptionsFallBackAndStatesKeepTheirTexts) {
  // A model option of blank values and a blank current value yields nothing, so a session
  // falls back to its model state.
  std::vector<acplib::SessionConfigOption> blank = {
      Select("model", " ", {{.name = "x", .value = "  "}})};
  EXPECT_EQ(MapModelConfigOptions(blank), types::ModelList{});
  // With a current value the option is the answer even without models.
  EXPECT_EQ(MapModelConfigOptions({Select("model", "cur", {})}),
            (types::ModelList{.current_model_id = "cur"}));

  // The second model is blank in both id and name. A model state keeps such an entry, as the empty
  // item in the expected list shows, whereas the blank config option above yields no model.
  acplib::SessionModelState models{
      .available_models = {{.description = " d ", .model_id = " m ", .name = " "},
                           {.model_id = " ", .name = ""}},
      .current_model_id = " m "};
  // Id, name and description are trimmed, and the name that is blank after trimming falls back to
  // the id "m".
  EXPECT_EQ(MapModelState(models),
            (types::ModelList{.current_model_id = "m",
                              .models = {{.id = "m", .name = "m", .description = "d"}, {}}}));
  EXPECT_EQ(MapModelState(std::nullopt), types::ModelList{});

  acplib::SessionModeState modes{
      .available_modes = {{.description = " d ", .id = " a ", .name = " A "}},
      .current_mode_id = " a "};
  // Modes from a session state keep their texts untouched, so the id stays " a ". The same texts
  // given as a config option, checked next, come out trimmed as "a", "A" and "d".
  EXPECT_EQ(MapModeState(modes),
            (types::ModeList{.current_mode_id = " a ", .modes = {{" a ", " A ", " d "}}}));
  EXPECT_EQ(MapModeConfigOptions(
                {Select("mode", " a ", {{.description = " d ", .name = " A ", .value = " a "}})}),
            (types::ModeList{.current_mode_id = "a", .modes = {{"a", "A", "d"}}}));
}

// Name and description pass through with their spaces, while the hint " f " is trimmed to "f". A
// command without input gets an empty hint.
TEST(Catalog, Commands) {
  std::vector<acplib::AvailableCommand> commands = {
      {.description = " Fix ",
       .input = acplib::AvailableCommandInput{.unstructured = {{.hint = " f "}}},
       .name = " fix "},
      {.description = "", .name = "go"}};
  EXPECT_THAT(
      MapCommandState(commands).commands,
      ElementsAre(types::CommandInfo{" fix ", " Fix ", "f"}, types::CommandInfo{"go", "", ""}));
  EXPECT_TRUE(MapCommandState({}).commands.empty());
}

}  // namespace
}  // namespace velnor::agent::acp
