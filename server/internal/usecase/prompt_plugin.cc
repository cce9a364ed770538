// The view-plugin development prompts: the first message of a plugin session gets the whole
// plugin guide, later ones a short reminder of its constraints.
#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "server/internal/usecase/internal/internal.h"

namespace velnor::usecase::internal {
namespace {

// Shared by both prompts, which spell out the count as "fourteen". Adding or removing a key
// therefore means changing that word in both texts and the theme of the example plugin, which sets
// each of these keys.
constexpr const char* kThemeKeys =
    "overlayBg, surfaceBg, surfaceBgElevated, text, textMuted, border, primary, primaryText, "
    "radius, shadow, focusRing, danger, warning, success";

// The 65 lines of the example plugin.
const std::vector<std::string>& examplePlugin() {
  // Built on the first call and kept for the life of the process; the language makes that first
  // initialisation thread-safe. Each entry is one line of JavaScript. Where a long line is split
  // over two literals there is no comma between them, so they join into one entry. A comma dropped
  // by mistake elsewhere would merge two lines without a compile error, and the line count checked
  // by the test would change.
  static const std::vector<std::string> lines = {
      "module.exports = {",
      "  name: 'txt-novel',",
      "  match: { ext: '.txt' },",
      "  fileLoadMode: 'full',",
      "  theme: {",
      "    overlayBg: 'rgba(0,0,0,0.45)', surfaceBg: '#fbf8f1', surfaceBgElevated: '#ffffff',",
      "    text: '#2b2b2b', textMuted: '#7a7a7a', border: '#e4dccb', primary: '#8a5a2b',",
      "    primaryText: '#ffffff', radius: '10px', shadow: '0 6px 24px rgba(0,0,0,0.12)',",
      "    focusRing: '0 0 0 2px rgba(138,90,43,0.35)', danger: '#c0392b', warning: '#d68910',",
      "    success: '#1e8449'",
      "  },",
      "  process(file) {",
      "    const text = String(file.content || '');",
      "    const lines = text.split(/\\r?\\n/);",
      "    const heading = /^\\s*第[0-9零一二三四五六七八九十百千]+[章节回卷].*$/;",
      "    const chapters = [];",
      "    let current = { title: file.name, paragraphs: [] };",
      "    for (const line of lines) {",
      "      if (heading.test(line)) {",
      "        if (current.paragraphs.length || chapters.length) chapters.push(current);",
      "        current = { title: line.trim(), paragraphs: [] };",
      "      } else if (line.trim()) {",
      "        current.paragraphs.push(line.trim());",
      "      }",
      "    }",
      "    chapters.push(current);",
      "    const query = file.query || {};",
      "    const total = chapters.length;",
      "    const index = Math.min(Math.max(parseInt(query.chapter || '0', 10) || 0, 0), total - "
      "1);",
      "    const chapter = chapters[index];",
      "    const nav = (id) => ({",
      "      id, type: 'row', children: [id + '-prev', id + '-toc', id + '-next'],",
      "    });",
      "    const button = (id, label, chapterIndex, toc) => ({",
      "      id, type: 'button', props: { label, disabled: chapterIndex < 0 || chapterIndex >= "
      "total },",
      "      on: { click: { action: 'navigate', params: { query: {",
      "        chapter: String(Math.min(Math.max(chapterIndex, 0), total - 1)), toc: toc ? '1' : "
      "'',",
      "      } } } },",
      "    });",
      "    const elements = {",
      "      root: { id: 'root', type: 'column', children: ['top', 'title', 'body', 'bottom', "
      "'toc'] },",
      "      top: nav('top'), bottom: nav('bottom'),",
      "      title: { id: 'title', type: 'heading', props: { text: chapter.title } },",
      "      body: { id: 'body', type: 'column', children: chapter.paragraphs.slice(0, 500)",
      "        .map((_, i) => 'p' + i) },",
      "    };",
      "    chapter.paragraphs.slice(0, 500).forEach((p, i) => {",
      "      elements['p' + i] = { id: 'p' + i, type: 'text', props: { text: p } };",
      "    });",
      "    for (const id of ['top', 'bottom']) {",
      "      elements[id + '-prev'] = button(id + '-prev', 'Previous', index - 1, false);",
      "      elements[id + '-toc'] = button(id + '-toc', 'Contents', index, true);",
      "      elements[id + '-next'] = button(id + '-next', 'Next', index + 1, false);",
      "    }",
      "    const list = chapters.slice(0, 16).map((c, i) => button('toc-' + i, c.title, i, "
      "false));",
      "    elements.toc = { id: 'toc', type: 'dialog', props: { open: query.toc === '1' },",
      "      children: list.map((b) => b.id) };",
      "    list.forEach((b) => { elements[b.id] = b; });",
      "    return { data: { index, total }, tree: { root: 'root', elements } };",
      "  },",
      "  viewContext(file) {",
      "    const query = file.query || {};",
      "    return { path: file.path, chapter: Number(query.chapter || 0) };",
      "  },",
      "};",
  };
  // Returning a reference is sound because the list is static. Callers must copy what they want to
  // extend; BuildPluginPromptInitial does so by inserting the lines into its own vector.
  return lines;
}

// Wraps both plugin prompts in the same two markers. The system part is trimmed at both ends, so
// trailing blank lines of a catalog do not pile up before [USER_PROMPT]. The user's content goes
// in exactly as given: " make a viewer " keeps its spaces, unlike an ordinary message, which
// BuildUserPrompt trims.
std::string frame(const std::vector<std::string>& system, std::string_view content) {
  std::string text(base::TrimSpace(base::JoinStrings(system, "\n")));
  // The empty element yields the blank line between the two parts. Nothing follows the content, so
  // BuildPrompt can append its context line after a blank line of its own.
  return base::JoinStrings({"[SYSTEM_PROMPT]", text, "", "[USER_PROMPT]", std::string(content)},
                           "\n");
}

std::string slashes(std::string_view dir) { return base::ReplaceAll(dir, "\\", "/"); }

}  // namespace

// Relies on the agent still having the first message of the session in its context: the match
// rules, the example and the component catalog are not repeated. Only the directory and the
// constraints are stated again. There is no catalog parameter, so a catalog that changed in the
// meantime does not reach the agent through this prompt.
std::string BuildPluginPromptFollowup(std::string_view content, std::string_view plugin_dir) {
  std::string dir = slashes(plugin_dir);
  // Each entry becomes one line of the prompt. The theme entry starts from a std::string because a
  // literal and kThemeKeys are both plain character pointers, which "+" cannot join. The rules
  // here also appear in the first-message guide, so a change to the plugin contract has to be made
  // in both lists or the agent gets conflicting instructions within one session.
  std::vector<std::string> system = {
      "You are still in view-plugin development mode.",
      "Continue editing/refining the plugin under " + dir + "/.",
      "",
      "Follow these strict constraints:",
      "- When the user explicitly asks to generate or update the plugin, output the plugin code as "
      "JS only: no markdown fences, no explanation.",
      "- Answer analysis, design and review questions normally, without plugin code unless it is "
      "requested.",
      "- The module is CommonJS and exports name, match, fileLoadMode, theme, process(file) "
      "returning { data, tree }, and optionally viewContext(file) returning a string or an object.",
      "- fileLoadMode is \"incremental\" or \"full\".",
      std::string("- theme is required and holds all fourteen keys: ") + kThemeKeys + ".",
      "- The optional viewContext gives concise context of the current view for agent "
      "conversations while the plugin view is active.",
      "- viewContext describes the view's state and does not repeat large visible content; the "
      "app attaches selected text separately.",
      "- Do not modify framework CSS/TS code.",
      "- Do not output global CSS overrides.",
      "- Dynamic interactions use the action \"navigate\" with the params path, cursor and query, "
      "each optional.",
  };
  return frame(system, content);
}

// Assembles the guide, then the example, then the catalog, and frames them with the content. The
// three parameters share one type, so swapped arguments would still compile. Note the order: the
// catalog comes before the content here, while the follow-up builder starts with the content.
std::string BuildPluginPromptInitial(std::string_view catalog, std::string_view content,
                                     std::string_view plugin_dir) {
  std::string dir = slashes(plugin_dir);
  // The 60 entries below end with the heading that the example must directly follow. The directory
  // is used twice, once as the place to write to and once in the file name pattern, and both must
  // name the same place. The test looks up some lines by index, for example the file-write line at
  // 35, so an entry added above one of them shifts it and the expected index has to move too.
  std::vector<std::string> system = {
      "You are in view-plugin development mode.",
      "The user will describe requirements. Generate a view plugin and write it under " + dir +
          "/.",
      "",
      "## Plugin Spec",
      "- The plugin is a CommonJS module: module.exports = { name, match, fileLoadMode, theme, "
      "process(file), viewContext(file) }.",
      "- name is a short unique identifier of the plugin.",
      "- process(file) returns { data, tree }; viewContext(file) is optional and returns a string "
      "or an object.",
      "- fileLoadMode is \"incremental\" or \"full\".",
      "- fileLoadMode controls how much of the file the app loads before calling process.",
      "- Use \"full\" for views that need the whole file: chapter contents, CSV pagination, "
      "sorting and filtering, whole-document search.",
      "- Use \"incremental\" only for very large plain-text streaming or append-like views where "
      "loading a byte window is acceptable.",
      "- With \"full\", treat the input as the whole file and do not use a cursor.",
      "- For query-based pagination prefer \"full\" and change only the query.",
      std::string("- theme is required and holds all fourteen keys: ") + kThemeKeys + ".",
      "- Style only through theme tokens.",
      "- Do not modify framework CSS/TS code, and output no global CSS overrides.",
      "- The file input has the fields name, path, content, ext, mime, size, truncated, "
      "next_cursor and query.",
      "- query comes from the plugin parameters of the URL; read it as keys of file.query.",
      "- Use query for business state only (page, chapter, filter, sort), never for the cursor.",
      "- query keys are plain keys, independent of URL encoding.",
      "- process is a pure function: no outside I/O and no state between calls.",
      "- viewContext is optional and pure as well.",
      "- viewContext gives concise view state (page, chapter, filter, sort).",
      "- viewContext does not repeat large visible content.",
      "- Bind events in a top-level on field of an element, not inside props.",
      "- Name plugin files in lower-case kebab case, for example txt-novel.js.",
      "",
      "## Match Rule",
      "- An extension: match: { ext: '.csv' }",
      "- A comma-separated extension list: match: { ext: '.md,.markdown' }",
      "- A path glob: match: { path: 'docs/**/*.txt' }",
      "- A MIME pattern: match: { mime: 'text/*' }; a name pattern: match: { name: '*.log' }",
      "- Composition: match: { any: [ruleA, ruleB] } for OR, match: { all: [ruleA, ruleB] } for "
      "AND.",
      "",
      "## Output Requirement",
      "- Use available file-write tool(s) to write plugin file to " + dir + "/<name>.js",
      "- The tree is a valid UITree: { root, elements }, whose root names an existing element id.",
      "- Dynamic interactions use the action \"navigate\" with optional params:",
      "  - path: a path relative to the current root, to open another file;",
      "  - cursor: a byte cursor, to re-read the file from that position;",
      "  - query: the plugin state map, read back from file.query.",
      "- Usage examples:",
      "  - query only: { action: 'navigate', params: { query: { page: '2' } } }",
      "  - cursor only: { action: 'navigate', params: { cursor: 4096 } }",
      "  - both: { action: 'navigate', params: { cursor: 0, query: { filter: 'error' } } }",
      "  - next chunk (incremental): { action: 'navigate', params: { cursor: file.next_cursor } }",
      "  - another file: { action: 'navigate', params: { path: 'docs/readme.txt' } }",
      "- Always read state from file.query.",
      "- Return only the JS plugin code, without markdown fences or explanation.",
      "- Keep the plugin self-contained: no imports of other modules.",
      "",
      "## Responsive Breakpoints (required)",
      "- mobile: width < 768",
      "- tablet: 768 <= width < 1024",
      "- desktop: width >= 1024",
      "- On mobile use a single column, tighter spacing and larger touch targets.",
      "- On mobile give wide tables and code blocks horizontal scrolling or a condensed fallback.",
      "- Avoid fixed-width layouts that overflow small screens.",
      "",
      "## Example Plugin (TXT Novel Reader)",
  };
  // Bound by reference, so the strings are copied once, by the insert, and not a second time
  // beforehand.
  const auto& example = examplePlugin();
  // Adds 65 lines to the 60 of the guide. With the blank line, the heading and a one-line catalog
  // that follow, the system part comes to 128 lines.
  system.insert(system.end(), example.begin(), example.end());
  system.push_back("");
  system.push_back("## Available Components Catalog");
  // The catalog is a single entry however many lines it holds. It stands last, so its length does
  // not move the lines above it, and the trimming in frame removes its trailing whitespace.
  system.push_back(std::string(catalog));
  return frame(system, content);
}

}  // namespace velnor::usecase::internal
