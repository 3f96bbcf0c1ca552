// Steps shared by the configuration generators: input checks made before
// any file is written, and small helpers for naming and writing the output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/status.h"
#include "common/vertex.h"

namespace bm {

// Characters allowed in a network name (at most kMaxNetworkName of them).
inline constexpr const char* kNetworkNameChars =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
inline constexpr size_t kMaxNetworkName = 10;

// "name too long" / "name can only contain <chars>"; with `capital` the
// texts begin with "Name" (the super-mode generator's spelling).
Status CheckNetworkName(const std::string& name, bool capital);

// The whole file.
Status ReadWholeFile(const std::string& path, std::string* out);

// `p` itself when absolute, else `base` / `p`.
std::filesystem::path ResolveAgainst(const std::filesystem::path& base, const std::string& p);

// Creates `dir` with its missing parents (mode 0700) and fails with
// "<shown> not empty" when it already holds an entry.
Status PrepareOutputDir(const std::filesystem::path& dir, const std::string& shown);

// A decimal node ID from 0 to 65531 (the reserved IDs name no node).
bool ParseNodeID(const std::string& text, Vertex* out);

// The port of "host:port" (the text after the last ':') as a decimal
// unsigned 16-bit number.
Status EndpointPort(const std::string& endpoint, uint16_t* port);

// With a prefix: the MAC of node `max_id` must derive from it; returns the
// prefix.  Without: a random unicast, locally administered 4-byte prefix
// "XX:XX:XX:XX".
Result<std::string> CheckOrMakeMacPrefix(const std::string& prefix, Vertex max_id);

// Every network that is set must hold an address for node `max_id`.
Status CheckNetworks(const std::string& v4, const std::string& v6, const std::string& v6ll,
                     Vertex max_id);

// `id` in decimal, left-padded with zeros to `width` digits.
std::string PadID(Vertex id, size_t width);
// "[1 2 3]".
std::string PathText(const std::vector<Vertex>& path);
// `dir` joined with `name` as it is shown to the operator ("out/x.yaml").
std::string DisplayJoin(const std::string& dir, const std::string& name);
// OK when `failed` is empty, else one error naming every file not written.
Status WriteFailures(const std::vector<std::string>& failed);

}  // namespace bm
