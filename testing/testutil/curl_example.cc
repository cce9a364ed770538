/*
 * Turns a documented curl line into the request it would send. ShellWords splits the line by
 * quoting rules, and ParseCurlExample walks the words, taking the next word as the value of the
 * options it knows and passing over other words, such as -s.
 */
#include "testing/testutil/curl_example.h"

namespace velnor::testutil {

std::optional<std::vector<std::string>> ShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word: '' sets this and yields "", while repeated blanks
  // yield nothing.
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has no defined content, so it is cleared before reuse.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') break;
        // Before other characters the backslash stays: "\n" in double quotes keeps both.
        if (line[i] == '\\' && i + 1 < line.size() &&
            std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
          ++i;
        }
        word += line[i];
      }
    } else if (c == '\\') {
      if (i + 1 < line.size()) word += line[++i];
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::optional<CurlExample> ParseCurlExample(std::string_view line) {
  auto words = ShellWords(line);
  if (!words || words->empty() || (*words)[0] != "curl") return std::nullopt;
  CurlExample c;
  for (size_t i = 1; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    const bool has_next = i + 1 < words->size();
    if (w == "-X" && has_next) {
      c.method = (*words)[++i];
    } else if ((w == "-d" || w == "--data") && has_next) {
      c.body = (*words)[++i];
    } else if (w == "-F" && has_next) {
      const std::string& field = (*words)[++i];
      const size_t eq = field.find('=');
      // Only the first '=' splits, so the value may contain more; without one the value is empty.
      c.form.emplace_back(field.substr(0, eq),
                          eq == std::string::npos ? std::string() : field.substr(eq + 1));
    } else if (w == ">" && has_next) {
      c.output = (*words)[++i];
    } else if (w.starts_with("$V")) {
      c.url = w;
      // For "$V/api/tree?root=project" the '?' is at 11, so 9 characters from index 2 give
      // "/api/tree".
      c.path = w.substr(2, w.find('?') == std::string::npos ? std::string::npos : w.find('?') - 2);
    }
  }
  if (c.url.empty()) return std::nullopt;
  // A body given as '' is still set, so it makes a POST.
  if (c.method.empty()) c.method = c.body || !c.form.empty() ? "POST" : "GET";
  return c;
}

}  // namespace velnor::testutil
