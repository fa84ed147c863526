// The cipher layer against published known-answer vectors (GCM test case 16
// for AES-256-GCM, the XChaCha draft's AEAD vector), read from the shared
// aead.json rather than copied into this file.
#include "transport/aead.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <openssl/evp.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace quillon::transport {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// Turns each pair of hex digits into one byte. A lone trailing digit is skipped because the loop
// needs two characters left. An empty string, which is what a field missing from a vector reads
// as, gives an empty vector.
ByteVector from_hex(const std::string& text) {
  ByteVector bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// When QUILLON_VECTORS_DIR is set in the environment, it takes precedence over the directory
// compiled in under the same macro name. A run can then point at another aead.json without
// rebuilding.
std::string vectors_file() {
  if (const char* dir = std::getenv("QUILLON_VECTORS_DIR")) return std::string(dir) + "/aead.json";
  return std::string(QUILLON_VECTORS_DIR) + "/aead.json";
}

struct Vector {
  std::string source;
  ByteVector key, nonce, aad, plaintext, ciphertext, tag;
};

// Enough JSON for aead.json's layout: named arrays of flat objects whose
// values are strings without braces or quotes.
std::vector<Vector> load_vectors(const std::string& section) {
  // If the file cannot be opened, json stays empty and the section is not found. An empty list
  // comes back, and SetUp's assertion reports the path.
  std::ifstream file(vectors_file());
  std::stringstream text;
  text << file.rdbuf();
  const std::string json = text.str();
  std::vector<Vector> vectors;
  // Only the text from the quoted section name up to the next ']' is searched, so objects of later
  // sections are not picked up. If no ']' follows, end is npos and substr takes the rest of the
  // file.
  const auto start = json.find("\"" + section + "\"");
  if (start == std::string::npos) return vectors;
  const auto end = json.find(']', start);
  const std::regex object(R"(\{([^{}]*)\})");
  const std::regex field(R"re("(\w+)"\s*:\s*"([^"]*)")re");
  const std::string body = json.substr(start, end - start);
  // Each brace-delimited object becomes one Vector. A field absent from the object reads as an
  // empty string through the map's operator[], so an object without "aad" seals with no associated
  // data.
  for (std::sregex_iterator it(body.begin(), body.end(), object), last; it != last; ++it) {
    std::map<std::string, std::string> fields;
    const std::string members = (*it)[1];
    // `last` is the default-constructed end iterator, which also serves this inner loop because
    // both loops use std::sregex_iterator.
    for (std::sregex_iterator f(members.begin(), members.end(), field); f != last; ++f) {
      fields[(*f)[1]] = (*f)[2];
    }
    vectors.push_back({fields["source"], from_hex(fields["key"]), from_hex(fields["nonce"]),
                       from_hex(fields["aad"]), from_hex(fields["pt"]), from_hex(fields["ct"]),
                       from_hex(fields["tag"])});
  }
  return vectors;
}

struct Suite {
  const char* section;
  AeadAlgorithm algorithm;
};

class KnownAnswer : public testing::TestWithParam<Suite> {
 protected:
  // A fatal assertion in SetUp skips the test body. Every test may therefore assume at least one
  // vector, as EmptyPlaintextSealsToATagThatOpens does by taking front().
  void SetUp() override {
    vectors_ = load_vectors(GetParam().section);
    ASSERT_FALSE(vectors_.empty()) << "no vectors under " << GetParam().section << " in " << vectors_file();
  }
  // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value. A null
  // cipher is recorded as a failure without ending the test here.
  std::unique_ptr<Aead> cipher_for(const Vector& vector) {
    auto cipher = Aead::create(GetParam().algorithm, vector.key);
    EXPECT_NE(cipher, nullptr);
    return cipher;
  }
  std::vector<Vector> vectors_;
};

TEST_P(KnownAnswer, SealsToThePublishedCiphertextAndTag) {
  for (const Vector& vector : vectors_) {
    SCOPED_TRACE(vector.source);
    auto cipher = cipher_for(vector);
    // Checking the nonce length first means a vector filed under the wrong section fails here
    // rather than as a byte mismatch.
    ASSERT_EQ(vector.nonce.size(), aead_nonce_size(GetParam().algorithm));
    ByteVector expected = vector.ciphertext;
    expected.insert(expected.end(), vector.tag.begin(), vector.tag.end());

    // Seal writes plaintext.size() + kAeadTagSize bytes, with the ciphertext first and the tag
    // last, matching `expected`.
    ByteVector out(vector.plaintext.size() + kAeadTagSize);
    ASSERT_TRUE(cipher->seal(vector.nonce, vector.aad, vector.plaintext, out));
    EXPECT_EQ(out, expected);

    // In place, as the packet paths seal.
    ByteVector in_place = vector.plaintext;
    in_place.resize(in_place.size() + kAeadTagSize);
    // The input is the first plaintext.size() bytes of the buffer that also receives the output.
    // The ciphertext overwrites the plaintext in place, and the tag goes into the extra room after
    // it.
    ASSERT_TRUE(cipher->seal(vector.nonce, vector.aad, Bytes(in_place).first(vector.plaintext.size()), in_place));
    EXPECT_EQ(in_place, expected);
  }
}

TEST_P(KnownAnswer, OpensThePublishedCiphertextInPlaceAndApart) {
  for (const Vector& vector : vectors_) {
    SCOPED_TRACE(vector.source);
    auto cipher = cipher_for(vector);
    ByteVector sealed = vector.ciphertext;
    sealed.insert(sealed.end(), vector.tag.begin(), vector.tag.end());

    ByteVector out(vector.plaintext.size());
    // Open takes the ciphertext with its tag appended and writes only the plaintext, so `out` is
    // exactly plaintext.size().
    ASSERT_TRUE(cipher->open(vector.nonce, vector.aad, sealed, out));
    EXPECT_EQ(out, vector.plaintext);

    // This time the output is the front of `sealed` itself. Only those bytes are compared
    // afterwards, and the tag bytes left behind are ignored.
    ASSERT_TRUE(cipher->open(vector.nonce, vector.aad, sealed, MutableBytes(sealed).first(out.size())));
    EXPECT_EQ(ByteVector(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(out.size())),
              vector.plaintext);
  }
}

TEST_P(KnownAnswer, RefusesAnyChangeToNonceAadCiphertextOrTag) {
  for (const Vector& vector : vectors_) {
    SCOPED_TRACE(vector.source);
    auto cipher = cipher_for(vector);
    ByteVector sealed = vector.ciphertext;
    sealed.insert(sealed.end(), vector.tag.begin(), vector.tag.end());
    ByteVector out(vector.plaintext.size());

    struct Change {
      const char* what;
      ByteVector* bytes;
      std::size_t at;
    };
    // The nonce and aad are copies so that they can be altered. Each Change names a buffer and an
    // index. Every flip is undone right after its open, so each change starts from the intact
    // packet, as the final EXPECT_TRUE confirms.
    ByteVector nonce = vector.nonce;
    ByteVector aad = vector.aad;
    const Change changes[] = {
        {"nonce first byte", &nonce, 0},
        {"nonce last byte", &nonce, nonce.size() - 1},
        {"aad first byte", &aad, 0},
        {"ciphertext first byte", &sealed, 0},
        {"tag last byte", &sealed, sealed.size() - 1},
    };
    for (const Change& change : changes) {
      SCOPED_TRACE(change.what);
      (*change.bytes)[change.at] ^= 0x01;
      EXPECT_FALSE(cipher->open(nonce, aad, sealed, out));
      (*change.bytes)[change.at] ^= 0x01;
    }
    // Dropping the aad must fail. So must an input one byte shorter than a tag, even with an empty
    // output span.
    EXPECT_FALSE(cipher->open(nonce, ByteVector{}, sealed, out)) << "missing aad";
    EXPECT_FALSE(cipher->open(nonce, aad, Bytes(sealed).first(kAeadTagSize - 1), MutableBytes{}));
    EXPECT_TRUE(cipher->open(nonce, aad, sealed, out)) << "the unchanged packet still opens";
  }
}

TEST_P(KnownAnswer, EmptyPlaintextSealsToATagThatOpens) {
  const Vector& vector = vectors_.front();
  auto cipher = cipher_for(vector);
  // An empty plaintext seals to exactly kAeadTagSize bytes of tag and opens into an empty output.
  // Flipping the top bit of the tag's first byte must make open refuse.
  ByteVector sealed(kAeadTagSize);
  ASSERT_TRUE(cipher->seal(vector.nonce, vector.aad, Bytes{}, sealed));
  ByteVector out;
  EXPECT_TRUE(cipher->open(vector.nonce, vector.aad, sealed, out));
  sealed[0] ^= 0x80;
  EXPECT_FALSE(cipher->open(vector.nonce, vector.aad, sealed, out));
}

// Keys of 31 or 33 bytes, one short and one over 32, make create return null.
TEST_P(KnownAnswer, OnlyThirtyTwoByteKeys) {
  const ByteVector short_key(31, 0x11);
  const ByteVector long_key(33, 0x11);
  EXPECT_EQ(Aead::create(GetParam().algorithm, short_key), nullptr);
  EXPECT_EQ(Aead::create(GetParam().algorithm, long_key), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Aeads, KnownAnswer,
                         testing::Values(Suite{"aes_256_gcm", AeadAlgorithm::Aes256Gcm},
                                         Suite{"xchacha20_poly1305_ietf", AeadAlgorithm::XChaCha20Poly1305}),
                         [](const testing::TestParamInfo<Suite>& info) {
                           // Every parameter other than Aes256Gcm is named XChaCha20Poly1305.
                           return info.param.algorithm == AeadAlgorithm::Aes256Gcm ? "Aes256Gcm"
                                                                                   : "XChaCha20Poly1305";
                         });

#if !defined(_WIN32)  // OpenSSL backs AES-256-GCM elsewhere only
// A configuration that activates only OpenSSL's null provider: a library
// that reads it has no AES-GCM left. The cipher layer must not read it (the
// target's file may be like this, or absent).
int aes_gcm_round_trip_after_openssl_read_its_configuration() {
  // 2: the file did not break a reader, so the run proves nothing.
  if (EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr) != nullptr) return 2;
  // The key, nonce and data are fixed bytes. The return value is the child's exit code: 0 when
  // create, seal and open all succeed and the plaintext comes back, 1 otherwise.
  const ByteVector key(kAeadKeySize, 0x42), nonce(12, 0x07), aad{1, 2, 3}, plaintext{4, 5, 6, 7};
  auto cipher = Aead::create(AeadAlgorithm::Aes256Gcm, key);
  ByteVector sealed(plaintext.size() + kAeadTagSize), opened(plaintext.size());
  const bool round_trip = cipher && cipher->seal(nonce, aad, plaintext, sealed) &&
                          cipher->open(nonce, aad, sealed, opened) && opened == plaintext;
  return round_trip ? 0 : 1;
}

// EXPECT_EXIT in the threadsafe style runs the body in a re-executed process that starts with
// OPENSSL_CONF already pointing at this file. The child must exit with 0; both 1 and 2 fail the
// test.
TEST(AeadConfiguration, AesGcmWorksUnderAConfigurationThatBreaksItsReaders) {
  const std::string path = testing::TempDir() + "quillon_null_provider.cnf";
  std::ofstream(path) << "openssl_conf = init\n[init]\nproviders = providers\n"
                         "[providers]\nnull = null\n[null]\nactivate = 1\n";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, OpenSSL unconfigured
  // The variable is set before EXPECT_EXIT so the child inherits it. It is unset and the file
  // removed afterwards so that later tests in this process see neither.
  ASSERT_EQ(setenv("OPENSSL_CONF", path.c_str(), 1), 0);
  EXPECT_EXIT(std::_Exit(aes_gcm_round_trip_after_openssl_read_its_configuration()),
              testing::ExitedWithCode(0), "");
  unsetenv("OPENSSL_CONF");
  std::remove(path.c_str());
}
#endif

}  // namespace
}  // namespace quillon::transport
