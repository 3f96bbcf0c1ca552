/*
 * Implements a JSON object that remembers member order: keys_ holds the order, values_ the
 * entries, and both must contain the same keys under one reader-writer lock. Writing walks keys_
 * and recurses into nested maps and arrays. Reading feeds parser events to a builder with a stack
 * of open containers, which fills a separate map. That map replaces the current contents only
 * after a successful parse, so a failed one changes nothing.
 */
#include "common/ordered_map.h"

#include <algorithm>

namespace bm {
namespace {

// The JSON text of one value, compact, with HTML characters escaped when
// asked; U+2028 and U+2029 are always escaped so the text is safe inside
// script.
std::string Escape(std::string text, bool escape_html) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (escape_html && (c == '<' || c == '>' || c == '&')) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two of the three UTF-8 bytes; the loop's own increment passes the remaining one.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string DumpJson(const nlohmann::json& j, bool escape_html) {
  // An indent of -1 gives compact text, and the replace handler substitutes U+FFFD for invalid
  // UTF-8 where the default would throw.
  return Escape(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), escape_html);
}

std::string AnyToJson(const std::any& v, bool escape_html);

// any_cast needs the exact stored type, so a bare int or std::string comes out as null. Such
// values need a to_json converter on their entry.
std::string AnyToJson(const std::any& v, bool escape_html) {
  if (const auto* j = std::any_cast<nlohmann::json>(&v)) return DumpJson(*j, escape_html);
  if (const auto* m = std::any_cast<std::shared_ptr<OrderedMap>>(&v)) {
    if (!*m) return "null";
    std::string text = (*m)->MarshalJSON();
    // Nested maps appear compact: their newlines sit between tokens only.
    std::erase(text, '\n');
    // The nested map has already applied its own setting. Escaping again changes nothing that is
    // already escaped, so HTML characters are escaped if either the outer or the nested map asks
    // for it.
    return Escape(std::move(text), escape_html);
  }
  if (const auto* a = std::any_cast<std::vector<std::any>>(&v)) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); i++) {
      if (i > 0) out += ',';
      out += AnyToJson((*a)[i], escape_html);
    }
    return out + "]";
  }
  return "null";
}

}  // namespace

void OrderedMap::SetEscapeHTML(bool on) {
  WriterLock lock(&mu_);
  escape_html_ = on;
}

// Keeps keys_ and values_ in step. A new key goes to the end; an existing one keeps its place
// unless move_to_back is set, which costs a linear search. With keys a, b, setting a that way
// gives b, a.
void OrderedMap::SetEntry(const std::string& key, Entry e, bool move_to_back) {
  WriterLock lock(&mu_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    keys_.push_back(key);
    values_.emplace(key, std::move(e));
    return;
  }
  it->second = std::move(e);
  if (move_to_back) {
    keys_.erase(std::find(keys_.begin(), keys_.end(), key));
    keys_.push_back(key);
  }
}

// The value is copied while the lock is held, but a nested map is a shared pointer, so the copy
// still refers to the same map. The flag tells a missing key from a stored empty value.
std::pair<std::any, bool> OrderedMap::Get(const std::string& key) const {
  ReaderLock lock(&mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return {std::any(), false};
  return {it->second.value, true};
}

std::vector<std::string> OrderedMap::Keys() const {
  ReaderLock lock(&mu_);
  return keys_;
}

size_t OrderedMap::Size() const {
  ReaderLock lock(&mu_);
  return keys_.size();
}

// `less` runs with the write lock held, so it must not call back into this map, whose lock is not
// recursive. It works on copies of the values; only the order in keys_ changes.
void OrderedMap::Sort(const LessFunc& less) {
  WriterLock lock(&mu_);
  std::vector<Pair> pairs;
  pairs.reserve(keys_.size());
  for (const auto& k : keys_) pairs.push_back(Pair{k, values_[k].value});
  // A merge sort stays within bounds even if `less` is inconsistent.
  std::stable_sort(pairs.begin(), pairs.end(), less);
  for (size_t i = 0; i < pairs.size(); i++) keys_[i] = std::move(pairs[i].key);
}

// Puts a newline before each colon and after each value, so one member a with value 1 gives {"a",
// newline, :1, newline, }. The converter runs under the read lock, so it must not modify this map.
std::string OrderedMap::MarshalJSON() const {
  ReaderLock lock(&mu_);
  std::string out = "{";
  for (size_t i = 0; i < keys_.size(); i++) {
    if (i > 0) out += ',';
    out += DumpJson(nlohmann::json(keys_[i]), escape_html_);
    out += "\n:";
    const Entry& e = values_.at(keys_[i]);
    if (e.to_json && e.value.has_value()) {
      out += DumpJson(e.to_json(e.value), escape_html_);
    } else {
      out += AnyToJson(e.value, escape_html_);
    }
    out += '\n';
  }
  out += '}';
  return out;
}

// Builds maps from the parser's events.  Objects become OrderedMaps whose
// members are stored last-occurrence-wins; arrays become vectors.
class OrderedMapBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  OrderedMapBuilder(OrderedMap* top, bool escape_html) : top_(top), escape_html_(escape_html) {}

  bool null() override { return Value(nlohmann::json(nullptr)); }
  bool boolean(bool v) override { return Value(nlohmann::json(v)); }
  bool number_integer(number_integer_t v) override { return Value(nlohmann::json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Value(nlohmann::json(v)); }
  // The original number text is dropped, so a float is later written from its double value and may
  // look different.
  bool number_float(number_float_t v, const string_t&) override { return Value(nlohmann::json(v)); }
  bool string(string_t& v) override { return Value(nlohmann::json(v)); }
  bool binary(binary_t&) override { return Fail("json: binary values are not supported"); }

  bool start_object(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return Fail("json: exceeded max depth");
    if (stack_.empty()) {
      // The outermost object fills the caller's map directly, so its frame owns nothing.
      stack_.push_back(Frame{top_, nullptr, {}, {}});
      return true;
    }
    auto m = std::make_shared<OrderedMap>();
    m->SetEscapeHTML(escape_html_);
    // The raw pointer stays valid because the same frame holds the owning shared pointer.
    stack_.push_back(Frame{m.get(), m, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    // The key waits in its frame because its value may be a whole container, which opens and
    // closes frames of its own first.
    stack_.back().key = k;
    return true;
  }
  bool end_object() override {
    Frame f = std::move(stack_.back());
    // The frame must be popped before Value is called, so that the finished container is stored in
    // its parent and not in itself.
    stack_.pop_back();
    if (stack_.empty()) return true;
    return Value(std::any(f.owned));
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return Fail("json: exceeded max depth");
    if (stack_.empty()) return Fail("json: cannot unmarshal array into an ordered map");
    stack_.push_back(Frame{nullptr, nullptr, {}, {}});
    return true;
  }
  bool end_array() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return Value(std::any(std::move(f.array)));
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    return Fail(ex.what());
  }

  const Status& status() const { return status_; }

 private:
  // Nested maps are destroyed and marshalled recursively; a bound on the
  // depth keeps hostile input from exhausting the stack.
  static constexpr size_t kMaxDepth = 512;

  struct Frame {
    OrderedMap* map;                    // null for an array
    std::shared_ptr<OrderedMap> owned;  // the nested map itself
    std::string key;
    std::vector<std::any> array;
  };

  bool Value(std::any v) {
    // Reached for a document that is a lone scalar, since no container is open then.
    if (stack_.empty()) return Fail("json: cannot unmarshal a non-object into an ordered map");
    Frame& f = stack_.back();
    if (f.map == nullptr) {
      f.array.push_back(std::move(v));
    } else {
      OrderedMap::Entry e;
      e.value = std::move(v);
      // A repeated key takes its last value and last position: {"a":1,"b":2,"a":3} becomes b=2,
      // a=3.
      f.map->SetEntry(f.key, std::move(e), /*move_to_back=*/true);
    }
    return true;
  }
  bool Fail(std::string msg) {
    // Keeps the first error only. Returning false makes the parser stop.
    if (status_.ok()) status_ = Status::Invalid(std::move(msg));
    return false;
  }

  OrderedMap* top_;
  bool escape_html_;
  std::vector<Frame> stack_;
  Status status_;
};

Status OrderedMap::UnmarshalJSON(std::string_view text) {
  bool escape;
  {
    // The lock is held just long enough to read the flag, so other threads can use the map during
    // the parse.
    ReaderLock lock(&mu_);
    escape = escape_html_;
  }
  OrderedMap fresh;
  OrderedMapBuilder builder(&fresh, escape);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder);
  } catch (const std::exception& e) {
    return Status::Invalid(e.what());
  }
  if (!ok) {
    return builder.status().ok() ? Status::Invalid("json: invalid object") : builder.status();
  }
  WriterLock lock(&mu_);
  // No other thread can reach `fresh`, so taking a second lock cannot deadlock.
  WriterLock lock_fresh(&fresh.mu_);
  keys_ = std::move(fresh.keys_);
  // Replacing the entries also drops converters set on the old ones, since parsed entries have
  // none. escape_html_ is kept.
  values_ = std::move(fresh.values_);
  return Status::OK();
}

}  // namespace bm
