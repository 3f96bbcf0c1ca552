/*
 * Holds the input checks and the text and file helpers that the configuration generators call. The
 * functions keep no state between calls; they report through a Status, a Result or a bool, and
 * hand values back through a return or an out pointer. A generator is expected to run the checks
 * first and collect write errors for WriteFailures last. PrepareOutputDir and CheckOrMakeMacPrefix
 * do more than check: one creates directories, the other may draw random bytes.
 */
#include "gencfg/gen_common.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "common/random.h"
#include "tap/addr.h"

namespace bm {

namespace fs = std::filesystem;

Status CheckNetworkName(const std::string& name, bool capital) {
  if (name.size() > kMaxNetworkName)
    return Status::Invalid(capital ? "Name too long" : "name too long");
  for (char c : name) {
    // The string_view stops before the terminating zero, so a zero byte in the name is refused.
    if (std::string_view(kNetworkNameChars).find(c) == std::string_view::npos) {
      return Status::Invalid(std::string(capital ? "Name" : "name") + " can only contain " +
                             kNetworkNameChars);
    }
  }
  return Status::OK();
}

Status ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Os(errno, "open " + path);
  std::stringstream buf;
  // For an empty file this insertion sets the fail bit on buf, not on in, so the result is an
  // empty text and OK.
  buf << in.rdbuf();
  if (in.bad()) return Status::Os(errno, "read " + path);
  *out = buf.str();
  return Status::OK();
}

fs::path ResolveAgainst(const fs::path& base, const std::string& p) {
  fs::path path(p);
  if (path.is_absolute() || base.empty()) return path;
  return base / path;
}

Status PrepareOutputDir(const fs::path& dir, const std::string& shown) {
  // mkdir -p with mode 0700 for every directory created.
  fs::path partial;
  // For "/a/b" the parts are "/", "a" and "b", so partial grows to "/a" and then "/a/b". The root
  // and the empty part left by a trailing slash need no mkdir.
  for (const fs::path& part : dir) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    // EEXIST also covers a plain file of that name; opening the directory below then fails.
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Status::Os(errno, "mkdir " + partial.string());
    }
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Status::Error("open " + shown + ": " + ec.message());
  if (it != fs::directory_iterator()) return Status::Invalid(shown + " not empty");
  return Status::OK();
}

bool ParseNodeID(const std::string& text, Vertex* out) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Requiring p at the end refuses "12a", where parsing stops after 12. On failure *out is left
  // alone.
  if (ec != std::errc() || p != text.data() + text.size() || v >= NodeID_Special) return false;
  *out = static_cast<Vertex>(v);
  return true;
}

Status EndpointPort(const std::string& endpoint, uint16_t* port) {
  // Searching from the right gives 3456 for "[::1]:3456", despite the colons in the address.
  size_t colon = endpoint.rfind(':');
  std::string text = colon == std::string::npos ? "" : endpoint.substr(colon + 1);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535) {
    return Status::Invalid("endpoint " + endpoint + ": port must be a number from 0 to 65535");
  }
  *port = static_cast<uint16_t>(v);
  return Status::OK();
}

Result<std::string> CheckOrMakeMacPrefix(const std::string& prefix, Vertex max_id) {
  if (!prefix.empty()) {
    Result<tap::MacAddress> mac = tap::GetMacAddr(prefix, max_id);
    if (!mac.ok()) return mac.status();
    return prefix;
  }
  uint8_t b[4];
  RandomFill(b, sizeof(b));
  // Clears bit 0 and sets bit 1: 0x35 becomes 0x36.
  b[0] = (b[0] & ~0x01) | 0x02;  // unicast, locally administered
  return StrFormat("%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3]);
}

Status CheckNetworks(const std::string& v4, const std::string& v6, const std::string& v6ll,
                     Vertex max_id) {
  const std::pair<int, const std::string*> nets[] = {{4, &v4}, {6, &v6}, {6, &v6ll}};
  for (auto [version, cidr] : nets) {
    if (cidr->empty()) continue;
    Result<tap::DerivedIP> ip = tap::GetIP(version, *cidr, max_id);
    if (!ip.ok()) return ip.status();
  }
  return Status::OK();
}

std::string PadID(Vertex id, size_t width) {
  std::string s = std::to_string(id);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

std::string PathText(const std::vector<Vertex>& path) {
  std::string s = "[";
  for (size_t i = 0; i < path.size(); i++) {
    if (i) s += " ";
    s += std::to_string(path[i]);
  }
  return s + "]";
}

std::string DisplayJoin(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).lexically_normal().string();
}

Status WriteFailures(const std::vector<std::string>& failed) {
  if (failed.empty()) return Status::OK();
  std::string msg = "failed to write " + std::to_string(failed.size()) + " file(s):";
  for (const auto& f : failed) msg += " " + f + ";";
  // Drops the semicolon after the last entry.
  msg.pop_back();
  return Status::Error(msg);
}

}  // namespace bm
