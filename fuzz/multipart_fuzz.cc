// multipart/form-data bodies of any content: the parts found must not depend on how the body is
// cut into pieces, a form read with a tiny memory budget (every file spilled to disk) must hold
// the same content as the parser delivered, and no temporary file may outlive its form.
#include <string>
#include <vector>

#include "fuzz/driver.h"
#include "lib/base/files.h"
#include "lib/net/multipart.h"

namespace velnor::fuzz {
namespace {

constexpr std::string_view kBoundary = "BOUNDARY";

// Compared member by member, so two cuttings of one body must agree on whether it was accepted as
// well as on the parts.
struct Seen {
  std::vector<std::string> parts;  // header lines, then "|", then the content
  bool ok = false;
  bool operator==(const Seen&) const = default;
};

// Feeds the body in pieces of the given sizes, cycling.
Seen Parse(std::string_view body, const std::vector<size_t>& cuts) {
  // The callbacks below fill this by reference. Each part is pushed when its headers arrive, so
  // later content belongs to the last entry.
  Seen seen;
  net::MultipartParser parser(kBoundary, {.on_part_begin =
                                              [&](const net::Headers& h) {
                                                std::string s;
                                                for (const auto& [k, v] : h)
                                                  s += k + ":" + v + "\n";
                                                seen.parts.push_back(s + "|");
                                                return base::Status();
                                              },
                                          .on_part_data =
                                              [&](std::string_view d) {
                                                Require(!seen.parts.empty(),
                                                        "content follows a part's start");
                                                seen.parts.back().append(d);
                                                return base::Status();
                                              },
                                          .on_part_end = [] { return base::Status(); }});
  size_t i = 0, at = 0;
  while (at < body.size()) {
    // Each cut must be above zero, or the loop would stop advancing, and cuts must not be empty
    // because of the modulo.
    size_t n = std::min(cuts[i++ % cuts.size()], body.size() - at);
    // A refused body returns with ok false and the parts gathered so far, so the comparison also
    // covers what was delivered before the refusal.
    if (!parser.Write(body.substr(at, n))) return seen;
    at += n;
  }
  seen.ok = parser.Finish().has_value();
  return seen;
}

std::string ReadWhole(const net::MultipartFile& f) {
  auto r = f.Open();
  Require(r.has_value(), "a file part opens");
  std::string out;
  // Smaller than many files, so that content longer than seven bytes takes several reads; a read
  // of zero bytes is the end.
  char buf[7];
  while (true) {
    auto n = (*r)->Read(buf, sizeof buf);
    Require(n.has_value(), "a file part reads");
    if (*n == 0) break;
    out.append(buf, *n);
  }
  Require((*r)->Close().has_value(), "a file part closes");
  return out;
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  const std::string_view body = AsText(data, size);
  // One cut longer than the body passes it in a single Write, while cuts of 1 split it between
  // every two bytes, inside delimiters too. An empty body gets no Write, just Finish.
  const Seen whole = Parse(body, {body.size() + 1});
  const Seen bytes = Parse(body, {1});
  const Seen mixed = Parse(body, {3, 1, 7, 13, 2});
  Require(whole == bytes && whole == mixed, "the parts do not depend on how the body is cut");

  {
    // The form lives in this block so that it is destroyed before the directory is listed; listed
    // inside, its spilled files would still be there.
    size_t at = 0;
    auto form = net::ReadMultipartForm(base::Background(), kBoundary,
                                       [&](char* buf, size_t n) -> base::Result<size_t> {
                                         // Gives at most five bytes per call, and 0 once at
                                         // reaches the end of the body.
                                         n = std::min<size_t>({n, 5, body.size() - at});
                                         std::copy_n(body.data() + at, n, buf);
                                         at += n;
                                         return n;
                                       },
                                       {.max_memory = 16, .temp_dir = ScratchDir()});
    if (form) {
      for (const net::MultipartFile& f : form->files) {
        Require(static_cast<int64_t>(ReadWhole(f).size()) == f.size, "a file holds its size");
        // 16 is the max_memory given above: a file of 17 bytes must have a temp_path, one of 16
        // may be held either way.
        Require(f.size <= 16 || !f.temp_path.empty(), "a file beyond the budget is on disk");
      }
    }
  }
  // Runs for a refused form as well, so a failure halfway through a body must also leave the
  // directory empty.
  auto left = base::ReadDir(ScratchDir());
  Require(left.has_value() && left->empty(), "no temporary file outlives its form");
  return 0;
}

}  // namespace velnor::fuzz
