/*
 * Runs FlagSet through a table of command lines and compares Usage with a complete expected text.
 * Both tests get their set from Make, which registers the same options over an Opts the caller
 * owns. The table covers accepted spellings, the points where parsing stops, the error texts and
 * the help outcome.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

// Receives the parsed values. It has to live as long as the FlagSet made over it, since the set
// keeps pointers to these members.
struct Opts {
  std::string config, mode, bind;
  bool example = false, no_uapi = false;
};

// Returning the set by value is fine because its pointers lead into *o, not into the set itself.
// "linux" is the one non-empty default, so it is also the one that Usage prints.
FlagSet Make(Opts* o) {
  FlagSet fs("prog");
  fs.String(&o->config, "config", "", "Config path.");
  fs.String(&o->mode, "mode", "", "Running mode.");
  fs.Bool(&o->example, "example", false, "Print example");
  fs.String(&o->bind, "bind", "linux", "Bind mode.\nSecond line.");
  fs.Bool(&o->no_uapi, "no-uapi", false, "Disable UAPI");
  return fs;
}

TEST(FlagSet, ParsesGoStyleOptions) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
    // These defaults serve the error and help rows, whose values are not compared. A kOk row has
    // to spell out "linux" for bind, because that is what Make registers.
    std::string config = "", mode = "", bind = "";
    bool example = false, no_uapi = false;
    std::vector<std::string> rest = {};
  } cases[] = {
      {{}, FlagSet::Outcome::kOk, "", "", "", "linux", false, false, {}},
      {{"-config", "a.yaml", "--mode=edge", "-example", "--no-uapi"},
       FlagSet::Outcome::kOk,
       "",
       "a.yaml",
       "edge",
       "linux",
       true,
       true,
       {}},
      {{"--config=", "-bind", "std", "-example=false"},
       FlagSet::Outcome::kOk,
       "",
       "",
       "",
       "std",
       false,
       false,
       {}},
      // A bare boolean does not take the next argument; parsing stops at it.
      {{"-example", "true", "-mode", "x"},
       FlagSet::Outcome::kOk,
       "",
       "",
       "",
       "linux",
       true,
       false,
       {"true", "-mode", "x"}},
      {{"-mode", "edge", "--", "-config", "x"},
       FlagSet::Outcome::kOk,
       "",
       "",
       "edge",
       "linux",
       false,
       false,
       {"-config", "x"}},
      {{"-mode=a=b", "-", "-config", "x"},
       FlagSet::Outcome::kOk,
       "",
       "",
       "a=b",
       "linux",
       false,
       false,
       {"-", "-config", "x"}},
      {{"-bogus"}, FlagSet::Outcome::kError, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, FlagSet::Outcome::kError, "flag provided but not defined: -bogus"},
      {{"-config"}, FlagSet::Outcome::kError, "flag needs an argument: -config"},
      {{"-example=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -example: parse error"},
      {{"---mode"}, FlagSet::Outcome::kError, "bad flag syntax: ---mode"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& tc : cases) {
    std::string joined;
    for (const auto& a : tc.args) joined += a + " ";
    // Adds the command line to a failure message, since the rows share the same assertions.
    SCOPED_TRACE(joined);
    // A new Opts and FlagSet for each row keep values from one command line out of the next.
    Opts o;
    FlagSet fs = Make(&o);
    EXPECT_EQ(fs.Parse(tc.args), tc.outcome);
    EXPECT_EQ(fs.error(), tc.error);
    // Options parsed before an error may already be stored, so values are checked for successful
    // rows only.
    if (tc.outcome != FlagSet::Outcome::kOk) continue;
    EXPECT_EQ(o.config, tc.config);
    EXPECT_EQ(o.mode, tc.mode);
    EXPECT_EQ(o.bind, tc.bind);
    EXPECT_EQ(o.example, tc.example);
    EXPECT_EQ(o.no_uapi, tc.no_uapi);
    EXPECT_EQ(fs.rest(), tc.rest);
  }
}

TEST(FlagSet, UsageListsEveryOptionInOrder) {
  Opts o;
  FlagSet fs = Make(&o);
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -config string\n"
            "    \tConfig path.\n"
            "  -mode string\n"
            "    \tRunning mode.\n"
            "  -example\n"
            "    \tPrint example\n"
            "  -bind string\n"
            "    \tBind mode.\n"
            "    \tSecond line. (default \"linux\")\n"
            "  -no-uapi\n"
            "    \tDisable UAPI\n");
}

}  // namespace
}  // namespace bm
