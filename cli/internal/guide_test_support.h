// Test helpers: the command lines that the orchestration guide shows, and their words as a
// shell would split them.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/strings.h"

namespace velnor::cli::testing {

// The words of a shell command line as the guide shows it: quotes removed, $NAME replaced from
// vars, ending at a redirection, a pipe or a comment.
inline std::vector<std::string> ShellWords(std::string_view line,
                                           const std::map<std::string, std::string>& vars) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  auto expand = [&](size_t& i) {
    size_t j = i + 1;
    while (j < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_')) {
      ++j;
    }
    auto it = vars.find(std::string(line.substr(i + 1, j - i - 1)));
    EXPECT_NE(it, vars.end()) << line;
    if (it != vars.end()) word += it->second;
    i = j - 1;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word), word.clear(), in_word = false;
      continue;
    }
    if (!in_word && (c == '<' || c == '>' || c == '|' || c == '#')) break;
    in_word = true;
    if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      word += line.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '$') {
          expand(i);
        } else {
          word += line[i];
        }
      }
    } else if (c == '$') {
      expand(i);
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// Every command the guide shows: the lines of its shell blocks and its inline code that start
// with the program's name.
inline std::set<std::string> GuideCommands(std::string_view guide) {
  std::set<std::string> out;
  bool in_block = false, shell = false;
  for (const std::string& line : base::Split(guide, "\n")) {
    if (line.starts_with("```")) {
      shell = !in_block && line == "```bash";
      in_block = !in_block;
      continue;
    }
    if (in_block) {
      if (shell && line.starts_with("velnor ")) out.insert(line);
      continue;
    }
    for (size_t at = line.find("`velnor "); at != std::string::npos;
         at = line.find("`velnor ", at + 1)) {
      size_t end = line.find('`', at + 1);
      out.insert(line.substr(at + 1, end - at - 1));
      at = end;
    }
  }
  return out;
}

}  // namespace velnor::cli::testing
