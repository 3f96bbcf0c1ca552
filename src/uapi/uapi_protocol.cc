/*
 * Implements the control socket's text protocol: requests made of key=value lines, answered with
 * an errno line and a blank line. IpcHandle reads the operation through a UapiReader and passes on
 * to IpcGetOperation, which prints a snapshot of the device, or to IpcSetOperation, which applies
 * lines one after another. Lines before the first public_key go to HandleDeviceLine, later ones to
 * HandlePeerLine, with a PeerSection carrying the current peer between them. ipc_mutex_ lets gets
 * run side by side but keeps a set exclusive.
 */
#include "uapi/uapi_protocol.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <memory>

namespace bm {

// ---- reader -----------------------------------------------------------------

UapiReader::UapiReader(Source read, size_t bufsize) : read_(std::move(read)), buf_(bufsize, '\0') {}

// Lets the set parser run on a string. Text and position sit behind shared pointers, so copies of
// the source share one position and the lambda can advance it without being mutable. At the end of
// the text it copies zero bytes and returns 0, which Fill takes as end of input.
UapiReader UapiReader::FromString(std::string text) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<size_t>(0);
  return UapiReader([data, pos](char* buf, size_t n) -> long {
    size_t k = std::min(n, data->size() - *pos);
    std::memcpy(buf, data->data() + *pos, k);
    *pos += k;
    return static_cast<long>(k);
  });
}

// Overwrites the buffer from its start, so it may be called only when pos_ has reached end_;
// unread bytes would be lost otherwise. End of input and errors are both final: eof_ stays set and
// the source is not called again. errno_ tells the two apart.
bool UapiReader::Fill() {
  if (eof_) return false;
  pos_ = 0;
  end_ = 0;
  for (;;) {
    long r = read_(buf_.data(), buf_.size());
    if (r > 0) {
      end_ = static_cast<size_t>(r);
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) errno_ = errno;
    eof_ = true;
    return false;
  }
}

UapiReader::Got UapiReader::ReadLine(std::string* line, size_t max) {
  line->clear();
  for (;;) {
    if (pos_ == end_ && !Fill()) {
      // A read error wins over a partly read line, whereas plain end of input hands over an
      // unterminated last line as if it were complete. The next call then reports kEof.
      if (errno_ != 0) return Got::kError;
      return line->empty() ? Got::kEof : Got::kLine;
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    size_t take = nl ? static_cast<const char*>(nl) - start : end_ - pos_;
    if (line->size() + take > max) return Got::kTooLong;
    line->append(start, take);
    pos_ += take;
    if (nl) {
      // Steps over the newline, which is not part of the returned line.
      ++pos_;
      return Got::kLine;
    }
  }
}

bool UapiReader::ReadByte(char* c) {
  if (pos_ == end_ && !Fill()) return false;
  *c = buf_[pos_++];
  return true;
}

// ---- helpers ----------------------------------------------------------------

namespace {

// Unsigned decimal of at most `bits` bits, with the texts of the usual
// number parser ("value out of range", "invalid syntax").
Result<uint64_t> ParseUint(const std::string& s, int bits) {
  auto fail = [&](const char* why) {
    return Status::Invalid("strconv.ParseUint: parsing " + QuoteString(s) + ": " + why);
  };
  if (s.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  // Shifting a 64-bit value by 64 is undefined, so that width is handled apart. For 16 bits the
  // formula gives 65535.
  const uint64_t max = bits == 64 ? UINT64_MAX : ((uint64_t{1} << bits) - 1);
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    unsigned d = c - '0';
    // Once out of range, the loop goes on just to check the remaining characters, so bad syntax
    // takes precedence: with 16 bits "70000x" is "invalid syntax" and "70000" is "value out of
    // range". The division tests for 64-bit overflow before the multiplication could wrap.
    if (range || v > (UINT64_MAX - d) / 10) {
      range = true;
      continue;
    }
    v = v * 10 + d;
    if (v > max) range = true;
  }
  if (range) return fail("value out of range");
  return v;
}

// An address prefix "addr/bits" (IPv4 or IPv6).
Status ParsePrefix(const std::string& s) {
  auto fail = [&](const std::string& why) {
    return Status::Invalid("netip.ParsePrefix(" + QuoteString(s) + "): " + why);
  };
  size_t slash = s.rfind('/');
  if (slash == std::string::npos) return fail("no '/'");
  std::string addr = s.substr(0, slash), bits = s.substr(slash + 1);
  unsigned char buf[16];
  int max;
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    max = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    max = 128;
  } else {
    return fail("ParseAddr(" + QuoteString(addr) + "): unable to parse IP");
  }
  // At most three digits keep stoi in range. A leading zero is refused unless it is the whole
  // number, so "/0" passes and "/08" does not.
  if (bits.empty() || bits.size() > 3 ||
      bits.find_first_not_of("0123456789") != std::string::npos ||
      (bits.size() > 1 && bits[0] == '0')) {
    return fail("bad bits after slash: " + QuoteString(bits));
  }
  if (std::stoi(bits) > max) return fail("prefix length out of range");
  return Status::OK();
}

std::string PeerTextOf(const NoisePublicKey& pk) {
  std::string b = pk.ToBase64();
  // Base64 of a 32-byte key has 44 characters, the last being the '=' padding. Positions 39 to 42
  // are therefore the last four that carry key data.
  return "peer(" + b.substr(0, 4) + "\u2026" + b.substr(39, 4) + ")";
}

}  // namespace

// ---- get --------------------------------------------------------------------

IPCError Uapi::IpcGetOperation(std::string* out) {
  ReaderLock l(ipc_mutex_);
  UapiDeviceStatus st = dev_->GetStatus();
  // Device fields that are zero are left out, so a reader must take a missing key as zero or
  // unset.
  if (!st.private_key.IsZero()) *out += "private_key=" + st.private_key.ToHex() + "\n";
  if (st.listen_port != 0) *out += StrFormat("listen_port=%u\n", st.listen_port);
  if (st.fwmark != 0) *out += StrFormat("fwmark=%u\n", st.fwmark);
  // public_key has to come first for each peer, because a parser starts a new peer at that line
  // and assigns what follows to it.
  for (const auto& p : st.peers) {
    *out += "public_key=" + p.public_key.ToHex() + "\n";
    *out += "preshared_key=" + p.preshared_key.ToHex() + "\n";
    *out += "protocol_version=1\n";
    if (!p.endpoint.empty()) *out += "endpoint=" + p.endpoint + "\n";
    // Splits one nanosecond count into two lines: 1700000000123456789 becomes 1700000000 and
    // 123456789. A peer without a handshake yields 0 and 0.
    int64_t sec = p.last_handshake_nano / 1000000000;
    int64_t nsec = p.last_handshake_nano % 1000000000;
    *out += StrFormat("last_handshake_time_sec=%" PRId64 "\n", sec);
    *out += StrFormat("last_handshake_time_nsec=%" PRId64 "\n", nsec);
    *out += StrFormat("tx_bytes=%" PRIu64 "\n", p.tx_bytes);
    *out += StrFormat("rx_bytes=%" PRIu64 "\n", p.rx_bytes);
    *out += StrFormat("persistent_keepalive_interval=%u\n", p.persistent_keepalive_interval);
    // The overlay carries Ethernet for every address: no per-peer filter.
    *out += "allowed_ip=0.0.0.0/0\n";
    *out += "allowed_ip=::/0\n";
  }
  return IPCError::OK();
}

// ---- set --------------------------------------------------------------------

struct Uapi::PeerSection {
  std::shared_ptr<UapiPeer> peer;  // null before the first public_key line
  NoisePublicKey key;
  bool dummy = false;
  bool created = false;
  bool active = false;  // a public_key line has been seen
  std::string Text() const { return peer ? peer->String() : PeerTextOf(key); }
};

IPCError Uapi::IpcSetOperation(const std::string& text) {
  UapiReader r = UapiReader::FromString(text);
  return IpcSetOperation(&r);
}

IPCError Uapi::IpcSetOperation(UapiReader* r) {
  // Held until the whole request is read and applied, so a get cannot see half of it. There is no
  // rollback: lines applied before a failing one stay in force.
  WriterLock l(ipc_mutex_);
  PeerSection sec;
  IPCError res;
  std::string line;
  for (;;) {
    UapiReader::Got got = r->ReadLine(&line, kUapiMaxLine);
    if (got == UapiReader::Got::kEof) {
      PostConfig(&sec);
      break;
    }
    if (got == UapiReader::Got::kTooLong) {
      res = IPCError::Make(IpcErrorIO, "failed to read input: bufio.Scanner: token too long");
      break;
    }
    if (got == UapiReader::Got::kError) {
      res = IPCError::Make(IpcErrorIO,
                           std::string("failed to read input: ") + std::strerror(r->last_errno()));
      break;
    }
    // Accepts lines ending in "\r\n". A line holding just "\r" becomes empty here and ends the
    // request as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return IPCError::OK();  // blank line: done, no post-configuration

    size_t parts = 1;
    // Counts the pieces around '=': "a=b" gives 2, "a" gives 1 and "a=b=c" gives 3. A value can
    // therefore not contain '=' itself, and exactly one find is enough below.
    for (char c : line) parts += c == '=';
    if (parts != 2) {
      res = IPCError::Make(IpcErrorProtocol,
                           StrFormat("failed to parse line %s, found %zu =-separated parts, want 2",
                                     QuoteString(line).c_str(), parts));
      break;
    }
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      // Must run before StartPeerSection, which overwrites the section and with it the pointer to
      // the previous peer.
      PostConfig(&sec);
      res = StartPeerSection(&sec, value);
    } else if (!sec.active) {
      // Once a section is active there is no way back to device keys: a listen_port after a
      // public_key is refused as an unknown peer key.
      res = HandleDeviceLine(key, value);
    } else {
      res = HandlePeerLine(&sec, key, value);
    }
    if (!res.ok()) break;
  }
  if (!res.ok()) {
    log_->Errorf("%s", res.Text().c_str());
    // Skip the rest of the failed request so that the connection stays in
    // step: the next request starts after its blank line.
    for (;;) {
      // The failing line was not blank, so the request's blank line is still ahead. After a read
      // error or end of input the reader keeps reporting that state, and the loop stops at once.
      UapiReader::Got got = r->ReadLine(&line, kUapiMaxLine);
      if (got == UapiReader::Got::kEof || got == UapiReader::Got::kError) break;
      if (got == UapiReader::Got::kLine && (line.empty() || line == "\r")) break;
    }
  }
  return res;
}

// Finishes a peer section by sending packets that were waiting for the peer to be configured.
// Sections without a real peer, or with one that was removed, are passed over, as is a device that
// is down.
void Uapi::PostConfig(PeerSection* sec) {
  if (!sec->active || sec->dummy || !sec->peer) return;
  if (dev_->IsUp()) sec->peer->SendStagedPackets();
}

IPCError Uapi::HandleDeviceLine(const std::string& key, const std::string& value) {
  if (key == "private_key") {
    auto k = NoisePrivateKey::FromMaybeZeroHex(value);
    if (!k.ok()) return IPCError::Wrap(IpcErrorInvalid, "failed to set private_key: ", k.status());
    log_->Verbosef("UAPI: Updating private key");
    dev_->SetPrivateKey(*k);
    return IPCError::OK();
  }
  if (key == "listen_port") {
    // Parsing with 16 bits makes the narrowing cast below lossless.
    auto port = ParseUint(value, 16);
    if (!port.ok())
      return IPCError::Wrap(IpcErrorInvalid, "failed to parse listen_port: ", port.status());
    log_->Verbosef("UAPI: Updating listen port");
    Status st = dev_->SetListenPort(static_cast<uint16_t>(*port));
    if (!st.ok()) return IPCError::Wrap(IpcErrorPortInUse, "failed to set listen_port: ", st);
    return IPCError::OK();
  }
  if (key == "fwmark") {
    auto mark = ParseUint(value, 32);
    if (!mark.ok()) return IPCError::Wrap(IpcErrorInvalid, "invalid fwmark: ", mark.status());
    log_->Verbosef("UAPI: Updating fwmark");
    Status st = dev_->SetFwmark(static_cast<uint32_t>(*mark));
    if (!st.ok()) return IPCError::Wrap(IpcErrorPortInUse, "failed to update fwmark: ", st);
    return IPCError::OK();
  }
  if (key == "replace_peers") {
    if (value != "true") {
      return IPCError::Make(IpcErrorInvalid,
                            "failed to set replace_peers, invalid value: " + value);
    }
    log_->Verbosef("UAPI: Removing all peers");
    dev_->RemoveAllPeers();
    return IPCError::OK();
  }
  return IPCError::Make(IpcErrorInvalid, "invalid UAPI device key: " + key);
}

IPCError Uapi::StartPeerSection(PeerSection* sec, const std::string& value) {
  *sec = PeerSection();
  // Set before the key is parsed, since a section counts as begun even when its key is bad.
  sec->active = true;
  auto pk = NoisePublicKey::FromHex(value);
  if (!pk.ok()) {
    sec->dummy = true;
    return IPCError::Wrap(IpcErrorInvalid, "failed to get peer by public key: ", pk.status());
  }
  sec->key = *pk;
  // The device is not its own peer, so this test comes before the lookup and creation below. The
  // section stays usable for the lines that follow, with `dummy` suppressing their effect.
  if (dev_->PublicKey() == *pk) {
    // Our own key: parse the section, change nothing.
    sec->dummy = true;
    return IPCError::OK();
  }
  sec->peer = dev_->LookupPeer(*pk);
  if (sec->peer) return IPCError::OK();
  auto created = dev_->CreatePeerFromConfig(*pk);
  if (!created.ok()) {
    sec->dummy = true;
    // A key missing from the configuration gets its own error code, so a client can tell it from a
    // peer that is listed but could not be created.
    if (created.status().code() == Status::Code::kNotFound) {
      return IPCError::Make(IpcErrorUnknown,
                            "other UAPI error: create new peer by UAPI is not implemented");
    }
    return IPCError::Wrap(IpcErrorInvalid, "failed to create new peer: ", created.status());
  }
  sec->peer = *created;
  sec->created = true;
  log_->Verbosef("%s - UAPI: Created", sec->peer->String().c_str());
  return IPCError::OK();
}

IPCError Uapi::HandlePeerLine(PeerSection* sec, const std::string& key, const std::string& value) {
  // Guards the changes to the peer in this method. Values are mostly checked before it is
  // consulted, so a malformed line fails even in a section that has no effect.
  const bool real = !sec->dummy && sec->peer;
  if (key == "update_only") {
    if (value != "true") {
      return IPCError::Make(IpcErrorInvalid, "failed to set update only, invalid value: " + value);
    }
    // The peer was already created when its public_key line was read, so a later update_only has
    // to undo that. A peer that existed before is kept and updated.
    if (sec->created && real) {
      dev_->RemovePeer(sec->key);
      sec->peer.reset();
      sec->dummy = true;
    }
    return IPCError::OK();
  }
  if (key == "remove") {
    if (value != "true")
      return IPCError::Make(IpcErrorInvalid, "failed to set remove, invalid value: " + value);
    if (real) {
      log_->Verbosef("%s - UAPI: Removing", sec->Text().c_str());
      dev_->RemovePeer(sec->key);
    }
    sec->peer.reset();
    // Later lines of the section are still checked but no longer reach a peer. Text() falls back
    // to the stored key once the pointer is gone, so logging goes on working.
    sec->dummy = true;
    return IPCError::OK();
  }
  if (key == "preshared_key") {
    log_->Verbosef("%s - UAPI: Updating preshared key", sec->Text().c_str());
    auto psk = NoisePresharedKey::FromHex(value);
    if (!psk.ok())
      return IPCError::Wrap(IpcErrorInvalid, "failed to set preshared key: ", psk.status());
    if (real) sec->peer->SetPresharedKey(*psk);
    return IPCError::OK();
  }
  if (key == "endpoint") {
    log_->Verbosef("%s - UAPI: Updating endpoint", sec->Text().c_str());
    // The peer itself parses the address, so in a section without a real peer the text is accepted
    // unchecked.
    if (real) {
      Status st = sec->peer->SetEndpoint(value);
      if (!st.ok())
        return IPCError::Wrap(IpcErrorInvalid, "failed to set endpoint " + value + ": ", st);
    }
    return IPCError::OK();
  }
  if (key == "persistent_keepalive_interval") {
    log_->Verbosef("%s - UAPI: Updating persistent keepalive interval", sec->Text().c_str());
    auto secs = ParseUint(value, 16);
    if (!secs.ok()) {
      return IPCError::Wrap(IpcErrorInvalid,
                            "failed to set persistent keepalive interval: ", secs.status());
    }
    if (real) {
      uint32_t old = sec->peer->SwapPersistentKeepalive(static_cast<uint32_t>(*secs));
      // Sends one keepalive right away when the interval goes from off to on, instead of waiting
      // for it to elapse. A change from 25 to 30 sends nothing here, nor does 25 to 0.
      if (old == 0 && *secs != 0 && dev_->IsUp()) sec->peer->SendKeepalive();
    }
    return IPCError::OK();
  }
  if (key == "replace_allowed_ips") {
    log_->Verbosef("%s - UAPI: Removing all allowedips", sec->Text().c_str());
    if (value != "true") {
      return IPCError::Make(IpcErrorInvalid,
                            "failed to replace allowedips, invalid value: " + value);
    }
    return IPCError::OK();
  }
  if (key == "allowed_ip") {
    log_->Verbosef("%s - UAPI: Adding allowedip", sec->Text().c_str());
    // The prefix is validated for the client's benefit but not stored; a get reports the same two
    // catch-all prefixes for any peer.
    Status st = ParsePrefix(value);
    if (!st.ok()) return IPCError::Wrap(IpcErrorInvalid, "failed to set allowed ip: ", st);
    return IPCError::OK();
  }
  if (key == "protocol_version") {
    if (value != "1") return IPCError::Make(IpcErrorInvalid, "invalid protocol version: " + value);
    return IPCError::OK();
  }
  return IPCError::Make(IpcErrorInvalid, "invalid UAPI peer key: " + key);
}

// ---- connection -------------------------------------------------------------

namespace {

// Continues after partial sends from the offset reached. On false, errno describes the failed
// send, and the caller prints it, so nothing may run in between that changes errno.
bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Serves one connection until it ends, a write fails or an unknown operation arrives; the last is
// logged and gets no answer. A refused get or set is answered with its error code, and the loop
// goes on. The descriptor is not closed here, so that remains the caller's task.
void Uapi::IpcHandle(int fd) {
  // One reader serves the whole connection, since its buffer may already hold the start of the
  // next request. A new reader per request would lose those bytes.
  UapiReader r([fd](char* buf, size_t n) -> long { return read(fd, buf, n); });
  std::string line, reply;
  for (;;) {
    // Request lines are short; a longer one cannot be a valid operation.
    UapiReader::Got got = r.ReadLine(&line, kUapiMaxLine);
    if (got == UapiReader::Got::kEof || got == UapiReader::Got::kError) break;
    IPCError res;
    reply.clear();
    if (got == UapiReader::Got::kLine && line == "get=1") {
      char c;
      // A get request is "get=1" and a blank line, so the next byte must be a newline. If the
      // input ends here instead, no answer is sent.
      if (!r.ReadByte(&c)) break;
      if (c == '\n') {
        res = IpcGetOperation(&reply);
      } else {
        res = IPCError::Make(IpcErrorInvalid, "trailing character in UAPI get: " +
                                                  QuoteByte(static_cast<unsigned char>(c)));
      }
    } else if (got == UapiReader::Got::kLine && line == "set=1") {
      // The same reader is passed on, so the set lines are taken from right behind the operation
      // line and reading resumes after their blank line.
      res = IpcSetOperation(&r);
    } else {
      std::string shown =
          got == UapiReader::Got::kTooLong ? line.substr(0, 64) + "..." : line + "\n";
      log_->Errorf("invalid UAPI operation: %s", shown.c_str());
      break;
    }
    if (res.ok()) {
      // The status line and its blank line close every answer, so a client knows where it ends
      // while the connection stays open.
      reply += "errno=0\n\n";
    } else {
      log_->Errorf("%s", res.Text().c_str());
      reply += StrFormat("errno=%" PRId64 "\n\n", res.code);
    }
    if (!WriteAll(fd, reply)) {
      log_->Errorf("%s", IPCError::Make(IpcErrorIO, StrFormat("failed to write output: %s",
                                                              std::strerror(errno)))
                             .Text()
                             .c_str());
      break;
    }
  }
}

}  // namespace bm
