// Command-line options in the style operators know from Go programs:
//
//   -name value   --name value   -name=value   --name=value
//   -flag  (a boolean set by its bare name; -flag=false clears it)
//
// Parsing stops at the first argument that is not an option ("-" alone
// counts as an argument) or after "--".  Option values are kept as given;
// the caller reads them through the pointers it registered.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"

namespace bm {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers an option; `*target` is set to the default now and to the
  // given value by Parse.  `help` may span several lines.  The pointers must
  // outlive the FlagSet.
  void String(std::string* target, const std::string& name, const std::string& def,
              const std::string& help);
  void Bool(bool* target, const std::string& name, bool def, const std::string& help);

  enum class Outcome {
    kOk,
    kHelp,   // "-h" or "-help" given while no option of that name exists
    kError,  // error() says why
  };
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  // Arguments after the options.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <program>:" and one entry per option in registration order:
  //   "  -name type" then each help line indented by a tab, the last one
  //   followed by (default "x") for non-empty string defaults and
  //   (default true) for set booleans.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    bool is_bool;
    std::string* str;
    bool* boolean;
    std::string def;  // printed form, empty for zero values
  };
  Flag* Find(const std::string& name);
  bool Fail(std::string msg) {
    error_ = std::move(msg);
    return false;
  }

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace bm
