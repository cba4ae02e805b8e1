// The release key set: the Ed25519 public key, the domain tag of signed
// digests, the self-test data and the backup key (which only signs key
// statements: revocations, and successors of a lost key). Each program links one definition: the
// build's set (from the build settings) or, in the test programs and the
// demo build, the development set whose private half is in tests/fixtures.
#pragma once

namespace lumvale::build {

extern const char RELEASE_KEY_HEX[];         // 64 hexadecimal digits
extern const char DOMAIN_TAG[];              // 17 ASCII bytes
extern const char SELFTEST_MESSAGE[];        // 25 ASCII bytes
extern const char SELFTEST_SIGNATURE_HEX[];  // 128 hexadecimal digits
extern const char BACKUP_KEY_HEX[];          // 64 hexadecimal digits

}  // namespace lumvale::build
