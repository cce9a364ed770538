// The curl lines of the API reference (docs/api.md), read as the shell reads them, so that a
// test can send what a reader would send by pasting the line.
#ifndef VELNOR_TESTING_TESTUTIL_CURL_EXAMPLE_H_
#define VELNOR_TESTING_TESTUTIL_CURL_EXAMPLE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::testutil {

// The words of a shell command line: blanks separate words; '...' is taken as it stands, "..."
// with \" \\ \$ and \` unescaped, a backslash outside quotes takes the next character. Nothing
// is expanded ($V stays $V). Unbalanced quotes give nothing.
std::optional<std::vector<std::string>> ShellWords(std::string_view line);

struct CurlExample {
  std::string method;               // -X, else POST when the line sends a body or a form, else GET
  std::string url;                  // the URL word as written ("$V/api/tree?root=project")
  std::string path;                 // its path: after $V, without the query ("/api/tree")
  std::optional<std::string> body;  // -d, --data
  std::vector<std::pair<std::string, std::string>> form;  // -F name=value ("@file" for a file)
  std::string output;                                     // the file after ">", if any
};

// A curl line ("curl -s -X POST $V/api/prompts -d '{...}'"); nothing for a line that is not a
// curl command or names no URL.
std::optional<CurlExample> ParseCurlExample(std::string_view line);

}  // namespace velnor::testutil

#endif  // VELNOR_TESTING_TESTUTIL_CURL_EXAMPLE_H_
