// A string-keyed map that remembers an order of its keys (insertion order,
// or an order imposed by Sort) and has a JSON form that keeps that order.
//
// Values are of any type (std::any).  A value stored with Set is written in
// JSON by nlohmann-json's conversion of its type (types without one are
// written as null).  UnmarshalJSON stores JSON scalars as nlohmann::json,
// JSON objects as nested OrderedMaps (std::shared_ptr<OrderedMap>, also
// inside arrays at any depth) and arrays as std::vector<std::any>.
//
// Thread safety: every operation takes the map's own reader-writer lock;
// Get and Keys may run concurrently, Set, Sort and UnmarshalJSON exclude
// everything else.  The map is a leaf in the lock order: no callback runs
// under the lock except the comparison function handed to Sort, which must
// not touch the same map.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"

namespace bm {

class OrderedMap {
 public:
  // A key and its value, as handed to the comparison function of Sort.
  struct Pair {
    std::string key;
    std::any value;
  };
  // True when a belongs before b.
  using LessFunc = std::function<bool(const Pair& a, const Pair& b)>;

  OrderedMap() = default;
  OrderedMap(const OrderedMap&) = delete;
  OrderedMap& operator=(const OrderedMap&) = delete;

  // Whether the JSON form escapes <, > and & inside strings (default true).
  void SetEscapeHTML(bool on);

  // Stores `value` under `key`; a new key goes to the end, an existing key
  // keeps its position.
  template <class T>
  void Set(const std::string& key, T value) {
    Entry e;
    if constexpr (std::is_constructible_v<nlohmann::json, const T&>) {
      e.to_json = [](const std::any& v) { return nlohmann::json(std::any_cast<const T&>(v)); };
    }
    e.value = std::move(value);
    SetEntry(key, std::move(e), /*move_to_back=*/false);
  }

  // The value and whether the key exists.
  std::pair<std::any, bool> Get(const std::string& key) const;
  // The value as T, or false if the key is missing or holds another type.
  template <class T>
  bool GetAs(const std::string& key, T* out) const {
    auto [v, ok] = Get(key);
    if (!ok) return false;
    const T* p = std::any_cast<T>(&v);
    if (p == nullptr) return false;
    *out = *p;
    return true;
  }

  // A copy of the keys in order.
  std::vector<std::string> Keys() const;
  size_t Size() const;

  // Reorders the keys with `less` (not a stable sort: equal keys may swap).
  // Values are unchanged.
  void Sort(const LessFunc& less);

  // "{" key ":" value ("," key ":" value)* "}", each key and value followed
  // by a newline, keys in order.  An empty map gives "{}".
  std::string MarshalJSON() const;

  // Replaces the content with the members of a JSON object.  A key given
  // twice keeps its last value and the position of its last occurrence.
  // A syntax error or a non-object is returned as an error.
  Status UnmarshalJSON(std::string_view text);

 private:
  struct Entry {
    std::any value;
    std::function<nlohmann::json(const std::any&)> to_json;  // may be empty
  };
  friend class OrderedMapBuilder;

  void SetEntry(const std::string& key, Entry e, bool move_to_back);

  mutable RWMutex mu_;
  std::vector<std::string> keys_ GUARDED_BY(mu_);
  std::map<std::string, Entry> values_ GUARDED_BY(mu_);
  bool escape_html_ GUARDED_BY(mu_) = true;
};

}  // namespace bm
