// LinkedMap: a hash map that remembers insertion order, with O(1) lookup,
// insertion, removal and move-to-back.  The fixed-time cache keeps its keys
// here, oldest expiry first, so that a sweep can stop at the first live key.
//
// Not synchronised: the owner guards it with its own lock.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/status.h"

namespace bm {

namespace linked_map_internal {
template <typename K>
std::string KeyText(const K& key) {
  if constexpr (std::is_same_v<K, bool>) {
    return key ? "true" : "false";
  } else if constexpr (std::is_integral_v<K> || std::is_floating_point_v<K>) {
    return std::to_string(key);
  } else if constexpr (std::is_convertible_v<const K&, std::string>) {
    return std::string(key);
  } else {
    return "?";
  }
}
}  // namespace linked_map_internal

template <typename K, typename V, typename Hash = std::hash<K>>
class LinkedMap {
 public:
  struct Pair {
    K Key;
    V Value;
  };
  using List = std::list<Pair>;
  using const_iterator = typename List::const_iterator;

  // Stores `value` under `key`.  An existing key keeps its place and gets the
  // new value; a new key goes to the back.  Returns (previous value, existed);
  // the previous value is V{} when the key is new.
  std::pair<V, bool> Set(const K& key, V value) {
    auto [it, inserted] = pairs_.try_emplace(key);
    if (!inserted) {
      V prev = std::move(it->second->Value);
      it->second->Value = std::move(value);
      return {std::move(prev), true};
    }
    list_.push_back(Pair{key, std::move(value)});
    it->second = std::prev(list_.end());
    return {V{}, false};
  }

  // The value stored under `key`, or nullptr.  Valid until the key is removed.
  const V* Get(const K& key) const {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : &it->second->Value;
  }
  V* Get(const K& key) {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : &it->second->Value;
  }

  // Removes `key`; returns whether it was there.
  bool Delete(const K& key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return false;
    list_.erase(it->second);
    pairs_.erase(it);
    return true;
  }

  // Moves the pair to the back; fails with "error: key <key> not found".
  Status MoveToBack(const K& key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) {
      return Status::NotFound("error: key " + linked_map_internal::KeyText(key) + " not found");
    }
    list_.splice(list_.end(), list_, it->second);
    return Status::OK();
  }

  // The oldest pair, or nullptr when empty.
  const Pair* Oldest() const { return list_.empty() ? nullptr : &list_.front(); }
  const Pair* Newest() const { return list_.empty() ? nullptr : &list_.back(); }

  // Iteration in order, oldest first.  Iterators stay valid across
  // MoveToBack and across removal of other keys.
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }

  size_t Len() const { return pairs_.size(); }
  bool Empty() const { return pairs_.empty(); }
  void Clear() {
    pairs_.clear();
    list_.clear();
  }

 private:
  std::unordered_map<K, typename List::iterator, Hash> pairs_;
  List list_;
};

}  // namespace bm
