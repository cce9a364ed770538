// Reading files of any content through a root: whole, and page by page as a client pages
// through next_cursor, under a text-like and a binary name; text encoding recognition; and
// editing a file with the text it was read as.
#include <boost/json.hpp>

#include <string>

#include "fuzz/driver.h"
#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/text.h"

namespace velnor::fuzz {

namespace {

const fs::RootInfo& Root() {
  static const fs::RootInfo root = fs::NewRootInfo("", "", ScratchDir());
  return root;
}

void CheckResult(const fs::ReadResult& r) {
  Require(base::ValidUTF8(r.content), "read content is UTF-8");
  (void)base::json::Write(fs::ToJson(r));
}

// Pages through the file; every chunk of at least four bytes holds a whole character, so a
// client asking for more always gets further.
void Page(const fs::RootInfo& root, std::string_view name, int64_t size, int64_t limit) {
  int64_t cursor = 0;
  for (int chunk = 0; chunk < 256; ++chunk) {
    base::Result<fs::ReadResult> r = root.ReadFile(name, limit, cursor, fs::kReadModeIncremental);
    Require(r.has_value(), "a chunk of a regular file reads");
    CheckResult(*r);
    Require(r->next_cursor >= cursor && r->next_cursor <= size, "next_cursor lies in the file");
    if (!r->truncated) return;
    Require(r->next_cursor > cursor, "paging moves forward");
    cursor = r->next_cursor;
  }
}

void CheckFile(const fs::RootInfo& root, std::string_view name, std::string_view data) {
  Require(base::WriteFile(base::paths::Join({root.root_path, std::string(name)}), data).has_value(),
          "the file is written");
  base::Result<fs::ReadResult> full = root.ReadFile(name, 0, 0, fs::kReadModeFull);
  Require(full.has_value(), "a regular file reads whole");
  CheckResult(*full);
  const auto size = static_cast<int64_t>(data.size());
  Page(root, name, size, 4 + static_cast<int64_t>(data.size() % 61));
  Page(root, name, size, 0);
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  const fs::RootInfo& root = Root();
  const std::string_view text = AsText(data, size);
  CheckFile(root, "f.bin", text);
  CheckFile(root, "f.txt", text);

  if (std::optional<fs::DecodedText> decoded = fs::TryDecodeText(text, ".txt")) {
    Require(base::ValidUTF8(decoded->text), "decoded text is UTF-8");
  }
  // An editable file written back with the text it was read as keeps that text.
  if (base::Result<fs::ReadResult> r = root.ReadEditableFile("f.txt")) {
    base::Result<fs::ReadResult> w = root.WriteEditableFile("f.txt", r->content, r->revision);
    Require(w.has_value(), "an editable file takes back its own text");
    base::Result<fs::ReadResult> back = root.ReadEditableFile("f.txt");
    Require(back && back->content == r->content, "the text written back reads the same");
  }
  return 0;
}

}  // namespace velnor::fuzz
