// URL query strings: parsing (application/x-www-form-urlencoded, also used
// for form bodies) and building with percent-encoding.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bm {

// Name/value pairs in the order they appear; a name may repeat.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=x%20y&c" into pairs ("c" has the empty value).  "+" is a
// blank; malformed percent escapes are kept as written.  Empty pieces are
// skipped.
QueryParams ParseQuery(std::string_view text);

// The first value of `name`, or nullptr when absent.
const std::string* FindParam(const QueryParams& params, std::string_view name);

// "k1=v1&k2=v2" with the keys in ascending order and every byte outside
// [A-Za-z0-9-_.~] percent-encoded (a blank becomes "+").
std::string EncodeQuery(const std::map<std::string, std::string>& params);

// Percent-encoding of one component, as used by EncodeQuery.
std::string QueryEscape(std::string_view s);

}  // namespace bm
