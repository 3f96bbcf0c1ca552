/*
 * Packs the three handshake messages into fixed-size byte arrays and unpacks them again, with
 * PutLE32 and GetLE32 fixing the integer byte order whatever the host's. Each Marshal and
 * Unmarshal pair repeats the same literal offsets, so a change to one must be made in the other
 * and in the size constant.
 */
#include "noise/messages.h"

namespace bm {

void MessageInitiation::Marshal(uint8_t out[kSize]) const {
  out[0] = type;
  PutLE32(out + 1, sender);
  memcpy(out + 5, ephemeral, 32);
  memcpy(out + 37, static_, 48);
  memcpy(out + 85, timestamp, 28);
  memcpy(out + 113, mac1, 16);
  memcpy(out + 129, mac2, 16);
}

bool MessageInitiation::Unmarshal(const uint8_t* in, size_t len, MessageInitiation* m) {
  // Checked before anything is read, so the fixed offsets stay inside the input: the last copy
  // ends at 129 + 16 = 145. On failure *m is left untouched.
  if (len != kSize) return false;
  m->type = in[0];
  m->sender = GetLE32(in + 1);
  memcpy(m->ephemeral, in + 5, 32);
  memcpy(m->static_, in + 37, 48);
  memcpy(m->timestamp, in + 85, 28);
  memcpy(m->mac1, in + 113, 16);
  memcpy(m->mac2, in + 129, 16);
  return true;
}

void MessageResponse::Marshal(uint8_t out[kSize]) const {
  out[0] = type;
  PutLE32(out + 1, sender);
  PutLE32(out + 5, receiver);
  memcpy(out + 9, ephemeral, 32);
  // Holds only a 16-byte tag, since the sealed plaintext has length zero.
  memcpy(out + 41, empty, 16);
  memcpy(out + 57, mac1, 16);
  memcpy(out + 73, mac2, 16);
}

bool MessageResponse::Unmarshal(const uint8_t* in, size_t len, MessageResponse* m) {
  if (len != kSize) return false;
  m->type = in[0];
  m->sender = GetLE32(in + 1);
  m->receiver = GetLE32(in + 5);
  memcpy(m->ephemeral, in + 9, 32);
  memcpy(m->empty, in + 41, 16);
  memcpy(m->mac1, in + 57, 16);
  memcpy(m->mac2, in + 73, 16);
  return true;
}

void MessageCookieReply::Marshal(uint8_t out[kSize]) const {
  out[0] = type;
  PutLE32(out + 1, receiver);
  memcpy(out + 5, nonce, 24);
  memcpy(out + 29, cookie, 32);
}

bool MessageCookieReply::Unmarshal(const uint8_t* in, size_t len, MessageCookieReply* m) {
  if (len != kSize) return false;
  m->type = in[0];
  m->receiver = GetLE32(in + 1);
  memcpy(m->nonce, in + 5, 24);
  memcpy(m->cookie, in + 29, 32);
  return true;
}

}  // namespace bm
