/*
 * Splits a command line in one left-to-right pass and formats word lists for messages. Quoted and
 * escaped pieces are appended to the same `cur`, so neighbouring pieces join, and only an unquoted
 * blank or the end of input finishes a word. `in_word` is kept apart from `cur` because an empty
 * word is still a word.
 */
#include "modes/shell_words.h"

namespace bm {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

Result<std::vector<std::string>> SplitShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;  // true once the current word has begun (even if empty)
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (IsBlank(c)) {
      if (in_word) {
        words.push_back(std::move(cur));
        // A moved-from string has unspecified contents, so it is emptied before the next word.
        cur.clear();
        in_word = false;
      }
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n) return Status::Invalid("invalid command line string: trailing backslash");
      // A continuation leaves `in_word` alone: between blanks it creates no word, and inside
      // `a\<newline>b` the word simply goes on to "ab".
      if (line[i + 1] != '\n') {
        cur.push_back(line[i + 1]);
        in_word = true;
      }
      i += 2;
      continue;
    }
    if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) {
        return Status::Invalid("invalid command line string: unterminated single quote");
      }
      cur.append(line.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n) {
          char e = line[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            cur.push_back(e);
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        // Before another character the backslash itself is kept, and that character is read on the
        // next round: `"\n"` yields both characters.
        cur.push_back(d);
        ++i;
      }
      if (!closed) return Status::Invalid("invalid command line string: unterminated double quote");
      in_word = true;
      continue;
    }
    cur.push_back(c);
    in_word = true;
    ++i;
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

std::string FormatWordList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  out += ']';
  return out;
}

}  // namespace bm
