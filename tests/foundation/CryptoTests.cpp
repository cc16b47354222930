/*
 * Compares SHA-256 digests with published vectors, computed in one call and in pieces, and checks
 * random bytes, equality, wiping and the SecureBytes owner. The digest tests compare lower-case
 * hex text, so they depend on hex::encode as well as on the hash.
 */
#include "foundation/Crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/Hex.h"

namespace CaptureFoundation {
namespace {

struct DigestCase {
    std::string input;
    std::string hex;
};

class Sha256Test : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256Test, KnownDigests) {
    const auto& c = GetParam();
    EXPECT_EQ(crypto::sha256Hex(c.input), c.hex);
    EXPECT_EQ(hex::encode(crypto::sha256(c.input)), c.hex);
    // The same in pieces.
    crypto::Sha256 hasher;
    // Seven does not divide SHA-256's 64-byte block, so in the million-byte input pieces straddle
    // block boundaries and the hasher must carry partial blocks over. The last piece may be
    // shorter, as substr stops at the end. The empty input makes no update call, so finish() has
    // to work on an untouched hasher.
    for (size_t i = 0; i < c.input.size(); i += 7) hasher.update(std::string_view(c.input).substr(i, 7));
    EXPECT_EQ(hex::encode(hasher.finish()), c.hex);
}

// FIPS 180-2 examples and the empty input.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256Test,
    ::testing::Values(DigestCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                      DigestCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                      DigestCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                                 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                      DigestCase{std::string(1000000, 'a'),
                                 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

// finish() also resets the hasher. If the first input were still in the state, the second digest
// would not be that of "abc" alone.
TEST(Sha256, HasherStartsOverAfterFinish) {
    crypto::Sha256 hasher;
    hasher.update(std::string_view("garbage"));
    hasher.finish();
    hasher.update(std::string_view("abc"));
    EXPECT_EQ(hex::encode(hasher.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, RandomBytesDiffer) {
    const auto a = crypto::randomBytes(32);
    const auto b = crypto::randomBytes(32);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(crypto::randomBytes(0).empty());
}

struct EqualityCase {
    std::string a;
    std::string b;
    bool equal;
};

class ConstantTimeEqualsTest : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(ConstantTimeEqualsTest, ComparesLengthAndBytes) {
    EXPECT_EQ(crypto::constantTimeEquals(GetParam().a, GetParam().b), GetParam().equal);
}

// The explicit length 3 keeps the zero byte and what follows it. Built from the bare literals,
// both strings would end at "a" and compare equal.
INSTANTIATE_TEST_SUITE_P(Cases, ConstantTimeEqualsTest,
                         ::testing::Values(EqualityCase{"", "", true}, EqualityCase{"abc", "abc", true},
                                           EqualityCase{"abc", "abd", false}, EqualityCase{"abc", "ab", false},
                                           EqualityCase{"", "a", false},
                                           EqualityCase{std::string("a\0b", 3), std::string("a\0c", 3), false}));

TEST(Crypto, SecureWipeZeroesMemory) {
    uint8_t buffer[16];
    for (auto& b : buffer) b = 0xAA;
    crypto::secureWipe(buffer, sizeof buffer);
    for (auto b : buffer) EXPECT_EQ(b, 0);

    // Longer than the inline buffer of the common standard libraries, so the characters live in a
    // heap block.
    std::string secret = "token-value-long-enough-for-the-heap";
    crypto::secureWipe(secret);
    EXPECT_TRUE(secret.empty());
    // The characters are gone from the storage, not only from the size.
    EXPECT_EQ(std::string(secret.data(), secret.data() + 5), std::string(5, '\0'));
}

// A move leaves the source with size 0, and copy() makes separate storage: after moved.clear() the
// copy still has its 32 bytes, or the two would compare equal again.
TEST(SecureBytes, MoveLeavesTheSourceEmptyAndCopiesAreExplicit) {
    SecureBytes key = SecureBytes::random(32);
    ASSERT_EQ(key.size(), 32u);
    SecureBytes copy = key.copy();
    EXPECT_TRUE(copy == key);
    SecureBytes moved = std::move(key);
    EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_TRUE(moved == copy);
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_FALSE(moved == copy);
}

TEST(SecureBytes, HoldsGivenBytes) {
    const std::vector<uint8_t> raw{1, 2, 3};
    SecureBytes bytes(raw);
    EXPECT_EQ(std::vector<uint8_t>(bytes.span().begin(), bytes.span().end()), raw);
    SecureBytes other(std::vector<uint8_t>{1, 2, 4});
    EXPECT_FALSE(bytes == other);
    bytes = std::move(other);
    EXPECT_EQ(bytes.data()[2], 4);
}

}  // namespace
}  // namespace CaptureFoundation
