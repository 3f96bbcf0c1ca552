/*
 * Checks the matrix parser and the solver's printed text. Parser cases sit in one table of inputs
 * with the expected link count and error message. Solver cases mostly go through SolveText, which
 * writes the matrix to a temporary file because Solve takes a path, and then look for exact
 * fragments of the output.
 */
#include "routing/solve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "routing/distance_matrix.h"

namespace bm {
namespace {

// Owns a file on disk for as long as the object lives; the destructor removes it.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/bm-matrix-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path_ = tmpl;
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed
    // before the constructor returns.
    std::ofstream(path_) << content;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `f` lives until the function returns, so the file exists while Solve reads it. A failed Solve is
// recorded as a test failure and yields an empty string, which lets the calling test carry on.
std::string SolveText(const std::string& matrix, std::string* warning = nullptr) {
  TempFile f(matrix);
  Result<std::string> out = Solve(f.path(), false, warning);
  EXPECT_TRUE(out.ok()) << out.status().message();
  return out.ok() ? *out : "";
}

TEST(DistanceMatrixParse, CellsBecomeLinks) {
  struct Case {
    const char* name;
    std::string input;
    size_t links;
    std::string err;
  };
  const Case cases[] = {
      {"diagonal and Inf skipped", "X 1 2\n1 0 1\n2 Inf 0\n", 1, ""},
      {"blank lines and CRLF", "X 1 2\r\n\r\n1 0 0.25\r\n\n2 3 0\r\n", 2, ""},
      {"runs of blanks and tabs", "X\t1    2\n1  0\t1\n2 1 0", 2, ""},
      {"empty input", "", 0, ""},
      {"row too short", "X 1 2 3\n1 0 1 1\n2 1 0\n", 2,
       "parse error at line 1: element number mismatch to node id number"},
      {"row too long", "X 1 2\n1 0 1 1\n", 0,
       "parse error at line 0: element number mismatch to node id number"},
      {"bad row id", "X 1 2\n1 0 1\nfoo 1 0\n", 1, "parse error at line 1: foo is not a node ID"},
      {"row id out of range", "X 1\n65536 0\n", 0, "parse error at line 0: 65536 is not a node ID"},
      {"bad cost", "X 1 2\n1 0 fast\n", 0, "parse error at line 0: fast is not a cost"},
      {"NaN cost", "X 1 2\n1 0 nan\n", 0, "parse error at line 0: nan is not a cost"},
      {"bad header id", "X 1 two\n1 0 1\n", 0, "parse error in the header: two is not a node ID"},
  };
  for (const Case& c : cases) {
    DistanceMatrix m = ParseDistanceMatrix(c.input);
    EXPECT_EQ(m.links.size(), c.links) << c.name;
    EXPECT_EQ(m.status.message(), c.err) << c.name;
  }

  // The row ID is the source and the column ID the destination, and links come out row by row:
  // first 1 to 2, then 2 to 1.
  DistanceMatrix m = ParseDistanceMatrix("X 1 2\n1 0 0.25\n2 3 0\n");
  ASSERT_EQ(m.links.size(), 2u);
  EXPECT_EQ(m.links[0].Src_nodeID, 1);
  EXPECT_EQ(m.links[0].Dst_nodeID, 2);
  EXPECT_EQ(m.links[0].Timediff, 0.25);
  EXPECT_EQ(m.links[0].TimeToAlive, 999999);
  EXPECT_EQ(m.links[1].Src_nodeID, 2);
  EXPECT_EQ(m.links[1].Timediff, 3);
}

TEST(Solve, ExampleMatrixText) {
  Result<std::string> out = Solve("", true, nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "X 1   2   3   4   5   6\n"
            "1 0   0.5 Inf Inf Inf Inf\n"
            "2 0.5 0   0.5 0.5 Inf Inf\n"
            "3 Inf 0.5 0   0.5 0.5 Inf\n"
            "4 Inf 0.5 0.5 0   Inf 0.5\n"
            "5 Inf Inf 0.5 Inf 0   Inf\n"
            "6 Inf Inf Inf 0.5 Inf 0\n");
}

TEST(Solve, ExampleMatrixSolution) {
  std::string out = SolveText(ExampleDistanceMatrix());
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(out.rfind("NextHopTable:\n  1:\n    2: 2\n    3: 2\n    4: 2\n    5: 2\n    6: 2\n", 0),
            0u)
      << out;
  // The costs add up along the path: 1 to 3 goes through 2 for 0.5 + 0.5 = 1, and 1 to 6 goes
  // through 2 and 4 for 1.5.
  EXPECT_NE(
      out.find("\nDistanceTable:\n  1:\n    1: 0\n    2: 0.5\n    3: 1\n    4: 1\n    5: 1.5\n"
               "    6: 1.5\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("\n\nHuman readable:\nsrc\tdist\t\tpath\n1 -> 2\t0.500000\t[1 2]\n"),
            std::string::npos);
  EXPECT_NE(out.find("\n1 -> 6\t1.500000\t[1 2 4 6]\n"), std::string::npos);
  // Vertex 5 links only to 3 and vertex 6 only to 4, so the ends of this path are forced; 3 to 4
  // directly costs 0.5, against 1 through 2.
  EXPECT_NE(out.find("\n5 -> 6\t1.500000\t[5 3 4 6]\n"), std::string::npos);
  // 30 ordered pairs, one line each.
  size_t lines = 0;
  // The arrow appears once in each path line and nowhere in the tables, so 6 vertices give 6 * 5 =
  // 30 matches.
  for (size_t p = out.find(" -> "); p != std::string::npos; p = out.find(" -> ", p + 1)) lines++;
  EXPECT_EQ(lines, 30u);
}

TEST(Solve, UnreachableAndNegativeAndPartial) {
  // Row 3 has no finite cost except its diagonal, so 3 reaches nobody and its next-hop row is
  // empty, while 1 and 2 still reach it through column 3.
  std::string out = SolveText("X 1 2 3\n1 0 1 1\n2 1 0 1\n3 Inf Inf 0\n");
  EXPECT_NE(out.find("  3: {}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n3 -> 1\t99999.000000\t[]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n3 -> 2\t99999.000000\t[]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n1 -> 3\t1.000000\t[1 3]\n"), std::string::npos) << out;

  // Going 1 to 2 and back costs -5 + 1 = -4, a negative cycle. The error line must come first,
  // with the tables still printed after it.
  out = SolveText("X 1 2\n1 0 -5\n2 1 0\n");
  EXPECT_EQ(out.rfind("Error: negative cycle detected\nNextHopTable:\n", 0), 0u) << out;
  EXPECT_NE(out.find("\n1 -> 2\t0.000000\t[1 2]\n"), std::string::npos) << out;

  // Rows before a malformed line are solved; the error is handed back.
  std::string warning;
  // The second row has one cell where the header names two, so 1 to 2 is the only link. Vertex 2
  // is still listed, as the end of that link, but has no way back.
  out = SolveText("X 1 2\n1 0 1\n2 1\n", &warning);
  EXPECT_EQ(warning, "parse error at line 1: element number mismatch to node id number");
  EXPECT_NE(out.find("\n1 -> 2\t1.000000\t[1 2]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n2 -> 1\t99999.000000\t[]\n"), std::string::npos) << out;

  EXPECT_EQ(SolveText(""),
            "NextHopTable: {}\nDistanceTable: {}\n\nHuman readable:\nsrc\tdist\t\tpath\n");
}

// Unlike a malformed matrix, a file that cannot be opened fails the call, and the message names
// the path.
TEST(Solve, MissingFileIsAnError) {
  Result<std::string> out = Solve("/nonexistent/matrix.txt", false, nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.status().message().find("/nonexistent/matrix.txt"), std::string::npos);
}

}  // namespace
}  // namespace bm
