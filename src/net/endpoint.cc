/*
 * Supplies the bind status values, the portable endpoint's byte and text forms, and the parsing of
 * "host:port" text into a UDP address. ParseUDPAddr splits the text with SplitHostPort, detaches
 * an IPv6 zone, then converts the address and port. IPv4 is held in mapped form throughout, so a
 * flag set at parse time decides whether 4 or 16 bytes count.
 */
#include <arpa/inet.h>

#include <cstring>

#include "net/ipaddr.h"
#include "net/lookup.h"
#include "net/std_endpoint.h"

namespace bm::net {

Status ErrBindAlreadyOpen() { return Status::AlreadyExists("bind is already open"); }
Status ErrWrongEndpointType() {
  return Status::WrongType("endpoint type does not correspond with bind type");
}
Status ErrNetClosed() { return Status::Closed("use of closed network connection"); }
bool IsErrBindAlreadyOpen(const Status& s) { return s.code() == Status::Code::kAlreadyExists; }
// Only the code is compared, so the message plays no part in the match.
bool IsErrWrongEndpointType(const Status& s) { return s.code() == Status::Code::kWrongType; }

std::array<uint8_t, 16> StdNetEndpoint::DstIP() const { return IP; }

std::string StdNetEndpoint::DstToBytes() const {
  std::string out;
  if (v4)
    out.append(reinterpret_cast<const char*>(IP.data() + 12), 4);
  else
    out.append(reinterpret_cast<const char*>(IP.data()), 16);
  // The port goes low byte first: 258 is 0x0102 and yields 02 01.
  out.push_back(static_cast<char>(Port & 0xff));
  out.push_back(static_cast<char>(Port >> 8));
  return out;
}

std::string StdNetEndpoint::DstToString() const {
  std::string host = FormatIP16(IP);
  if (!v4 && !Zone.empty()) host += "%" + Zone;
  return JoinHostPort(host, Port);
}

// The last colon separates the port. For "[fe80::1%2]:3456" the bracket closes at index 10 and the
// colon is at 11, giving host "fe80::1%2" and port "3456". The host may be written before a later
// check fails, so use the outputs only on OK.
Status SplitHostPort(const std::string& text, std::string* host, std::string* port) {
  auto fail = [&](const char* why) {
    return Status::Invalid(StrFormat("address %s: %s", text.c_str(), why));
  };
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == text.size()) return fail("missing port in address");
    // "[::1]:5:6" has a colon right after the bracket but its last colon is further on, hence too
    // many colons.
    if (end + 1 != colon)
      return fail(text[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    *host = text.substr(1, end - 1);
    if (host->find('[') != std::string::npos) return fail("unexpected '[' in address");
  } else {
    *host = text.substr(0, colon);
    if (host->find(':') != std::string::npos) return fail("too many colons in address");
    if (host->find('[') != std::string::npos) return fail("unexpected '[' in address");
  }
  if (text.find(']', colon) != std::string::npos) return fail("unexpected ']' in address");
  *port = text.substr(colon + 1);
  return Status::OK();
}

Result<ParsedUDPAddr> ParseUDPAddr(const std::string& text) {
  std::string host, port;
  BM_RETURN_IF_ERROR(SplitHostPort(text, &host, &port));
  std::string literal = host;
  std::string zone;
  size_t pct = host.rfind('%');
  if (pct != std::string::npos && host.find('%') > 0 && host.find(':') != std::string::npos) {
    literal = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  auto ip = ParseIPLiteral(literal);
  if (!ip) return Status::Invalid("Failed to parse IP address: " + host);
  auto p = ParsePort(port);
  if (!p) return Status::Invalid(StrFormat("address %s: unknown port", text.c_str()));
  ParsedUDPAddr out;
  out.ip = *ip;
  out.v4 = IsV4Mapped(*ip);
  out.port = *p;
  if (!out.v4) out.zone = zone;
  return out;
}

}  // namespace bm::net
