// Splitting a command line into words the way a POSIX shell does, without
// running a shell: quotes and backslash escapes are honoured, nothing is
// expanded ("$HOME", "`cmd`", "*" and operators such as ";" or "|" stay
// literal characters of a word).  The words go straight to execve, so a
// configured command line can never grow into a second command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace bm {

// Rules:
//   - blanks (space, tab, newline) outside quotes separate words;
//   - a backslash outside quotes takes the next character literally, and a
//     backslash-newline pair disappears (line continuation);
//   - single quotes keep everything up to the next single quote literally;
//   - inside double quotes a backslash escapes only $ ` " \ and newline
//     (other backslashes stay as they are);
//   - quotes join with neighbouring text into one word, and "" or '' alone
//     give an empty word.
// Fails on an unterminated quote or a trailing lone backslash.
Result<std::vector<std::string>> SplitShellWords(std::string_view line);

// "[a b c]": the words separated by blanks inside square brackets, the form
// used in log lines and error messages.
std::string FormatWordList(const std::vector<std::string>& words);

}  // namespace bm
