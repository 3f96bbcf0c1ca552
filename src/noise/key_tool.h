// Keys as an operator makes them: new private and pre-shared keys and the
// public half of a private key, all in the Base64 form that configuration
// files use (44 characters).
//
// The texts returned for private and pre-shared keys are secrets; callers
// wipe them (SecureWipe) once written out.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace bm {

// A fresh private key from the system's cryptographic source, clamped.
Result<std::string> GeneratePrivateKeyText();
// 32 fresh random bytes for a peer's PSKey.
Result<std::string> GeneratePresharedKeyText();
// The public key of a private key given as Base64.  Surrounding blanks and
// line ends are ignored (a key piped from a file or `echo`); anything that
// is not exactly 32 bytes of standard Base64 is refused with a message that
// says what is wrong.
Result<std::string> PublicKeyTextOf(std::string_view private_text);

}  // namespace bm
