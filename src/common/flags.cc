/*
 * Registers options by pointer and fills them from an argument list. String and Bool store the
 * default in the caller's variable and append a Flag, which Parse later finds by name and Usage
 * prints in order. Parse works left to right and writes values as it goes, so a repeated option
 * keeps its last value, and options ahead of a faulty one stay set when kError is returned. It
 * clears rest_ and error_ on entry but does not restore defaults.
 */
#include "common/flags.h"

#include <sstream>

namespace bm {
namespace {

// The boolean spellings operators are used to.
bool ParseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    // The comma stores the value before returning true; an unknown spelling leaves *out as it was.
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::String(std::string* target, const std::string& name, const std::string& def,
                     const std::string& help) {
  *target = def;
  flags_.push_back(Flag{name, help, false, target, nullptr, def});
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, const std::string& help) {
  *target = def;
  flags_.push_back(Flag{name, help, true, nullptr, target, def ? "true" : ""});
}

// The pointer goes into flags_, so registering another option may invalidate it. The first entry
// wins if a name is registered twice.
FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  error_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& arg = args[i];
    // The length test also covers an empty argument and makes reading arg[1] below valid.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        // Steps past "--" so that it does not end up in rest_.
        i++;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    bool has_value = false;
    std::string value;
    // Splits at the first '=' only: "-mode=a=b" gives the name "mode" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (f->is_bool) {
      if (!has_value) {
        *f->boolean = true;
      } else if (!ParseBool(value, f->boolean)) {
        error_ = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return Outcome::kError;
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // The next argument is taken even if it starts with a dash: "-config -mode" sets config to
      // "-mode".
      value = args[++i];
    }
    *f->str = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::ostringstream out;
  out << "Usage of " << program_ << ":\n";
  for (const auto& f : flags_) {
    out << "  -" << f.name;
    if (!f.is_bool) out << " string";
    out << "\n";
    std::istringstream lines(f.help);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
      if (!first) out << "\n";
      out << "    \t" << line;
      first = false;
    }
    if (!f.def.empty()) {
      // With empty help no line was written, so the default still needs its indent.
      if (first) out << "    \t";
      out << (f.is_bool ? " (default " + f.def + ")" : " (default \"" + f.def + "\")");
    }
    if (!first || !f.def.empty()) out << "\n";
  }
  return out.str();
}

}  // namespace bm
