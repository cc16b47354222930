/*
 * Tests the spool's AES-GCM boxes from several sides: seal followed by open, a decryption done
 * with OpenSSL alone, damaged boxes, unfit keys, and a sealer that is keyed once and reused. A box
 * is a 12-byte nonce, the ciphertext, then a 16-byte tag. Each test builds its own crypto object
 * and takes its key from testKey, so no state passes between tests and their order does not
 * matter. Refusals by open, seal and keyedSealer are checked as the corrupt case, while
 * tryOpenInto reports one by returning false.
 */
#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(AESGCMCaptureSpoolCryptoTests, SealedBoxIsNonceCiphertextTagAndOpensBack) {
    const AESGCMCaptureSpoolCrypto crypto;
    const auto key = testKey();
    struct Case {
        const char* name;
        std::vector<uint8_t> plaintext;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"text", bytesOf("{\"type\":\"append\"}")},
        {"a frame of audio", audioFor(3, 3200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sealed = crypto.seal(c.plaintext, key);
        // GCM adds no padding, so the 28 extra bytes are just nonce and tag: one byte of plaintext
        // gives a 29-byte box.
        ASSERT_EQ(sealed.size(), c.plaintext.size() + 28);
        EXPECT_EQ(crypto.open(sealed, key), c.plaintext);
    }
}

TEST(AESGCMCaptureSpoolCryptoTests, LayoutMatchesAnIndependentAesGcmOpen) {
    // Open the box with OpenSSL directly: nonce first, tag last, no
    // associated data.
    const AESGCMCaptureSpoolCrypto crypto;
    const auto key = testKey();
    const auto plaintext = bytesOf("the spool's own layout");
    const auto sealed = crypto.seal(plaintext, key);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    ASSERT_NE(context, nullptr);
    std::vector<uint8_t> out(plaintext.size());
    int length = 0;
    // A copy, because the control call that sets the tag takes a non-const pointer and the box is
    // const.
    std::vector<uint8_t> tag(sealed.end() - 16, sealed.end());
    // The cipher is chosen first, without key or nonce, so that the nonce length can be set before
    // the nonce is read.
    ASSERT_EQ(EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr), 1);
    ASSERT_EQ(EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), sealed.data()), 1);
    // The input starts after the nonce and stops before the tag; taking in the tag as well would
    // write 16 bytes past the end of out.
    ASSERT_EQ(EVP_DecryptUpdate(context, out.data(), &length, sealed.data() + 12, static_cast<int>(plaintext.size())), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
    // The tag is checked here, so the bytes already in out count as authentic only once this
    // returns 1.
    EXPECT_EQ(EVP_DecryptFinal_ex(context, out.data() + length, &length), 1);
    EVP_CIPHER_CTX_free(context);
    EXPECT_EQ(out, plaintext);
}

// A nonce repeated under one key breaks GCM's secrecy and its authentication, so equal input must
// still give different boxes.
TEST(AESGCMCaptureSpoolCryptoTests, EverySealUsesAFreshNonce) {
    const AESGCMCaptureSpoolCrypto crypto;
    const auto key = testKey();
    const auto plaintext = bytesOf("same plaintext");
    const auto first = crypto.seal(plaintext, key);
    const auto second = crypto.seal(plaintext, key);
    EXPECT_NE(first, second);
    EXPECT_NE(std::vector<uint8_t>(first.begin(), first.begin() + 12),
              std::vector<uint8_t>(second.begin(), second.begin() + 12));
    EXPECT_EQ(crypto.open(first, key), plaintext);
    EXPECT_EQ(crypto.open(second, key), plaintext);
}

TEST(AESGCMCaptureSpoolCryptoTests, AnyChangedBitMakesOpenFailWithCorrupt) {
    const AESGCMCaptureSpoolCrypto crypto;
    const auto key = testKey();
    const auto sealed = crypto.seal(bytesOf("sixteen byte msg"), key);
    // The sweep covers nonce, ciphertext and tag: 16 + 28 = 44 bytes, or 352 damaged boxes. A
    // changed nonce must fail too, since the tag depends on it.
    for (size_t byte = 0; byte < sealed.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            auto damaged = sealed;
            damaged[byte] ^= static_cast<uint8_t>(1 << bit);
            EXPECT_EQ(spoolErrorOf([&] { crypto.open(damaged, key); }), CaptureSpoolError::Case::corrupt)
                << "byte " << byte << " bit " << bit;
        }
    }
}

TEST(AESGCMCaptureSpoolCryptoTests, MalformedBoxesAndKeysFailWithCorrupt) {
    const AESGCMCaptureSpoolCrypto crypto;
    const auto key = testKey();
    const auto sealed = crypto.seal(bytesOf("payload"), key);
    struct Case {
        const char* name;
        std::vector<uint8_t> box;
        std::vector<uint8_t> key;
    };
    // 27 bytes is one short of the smallest box. The cut box still has 34 of its 35 bytes, so
    // being too short for a nonce and tag cannot be what gives it away.
    const std::vector<Case> cases = {
        {"empty box", {}, key},
        {"27 bytes", std::vector<uint8_t>(27, 0), key},
        {"box cut by one byte", std::vector<uint8_t>(sealed.begin(), sealed.end() - 1), key},
        {"another key", sealed, testKey(99)},
        {"31-byte key", sealed, std::vector<uint8_t>(key.begin(), key.end() - 1)},
        {"empty key", sealed, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spoolErrorOf([&] { crypto.open(c.box, c.key); }), CaptureSpoolError::Case::corrupt) << c.name;
    }
    EXPECT_EQ(spoolErrorOf([&] { crypto.seal(bytesOf("x"), std::vector<uint8_t>(31, 1)); }),
              CaptureSpoolError::Case::corrupt);
    // A 28-byte box of an empty plaintext opens.
    const auto empty = crypto.seal({}, key);
    // With the 27-byte case above, this pins the smallest accepted size from both sides.
    EXPECT_EQ(empty.size(), 28u);
    EXPECT_TRUE(crypto.open(empty, key).empty());
}

}  // namespace

namespace {

// A sealer keyed once gives the boxes the stateless seal gives: they open
// through the same path, each with a fresh nonce, for every size of key.
TEST(AESGCMCaptureSpoolCryptoTests, AKeyedSealerSealsBoxesTheOpenPathReads) {
    const AESGCMCaptureSpoolCrypto crypto;
    const std::vector<uint8_t> fullKey = testKey();
    for (const size_t keyBytes : {16u, 24u, 32u}) {
        SCOPED_TRACE(keyBytes);
        const std::vector<uint8_t> key(fullKey.begin(), fullKey.begin() + static_cast<long>(keyBytes));
        auto sealer = crypto.keyedSealer(key);
        std::vector<uint8_t> box;
        std::vector<std::vector<uint8_t>> nonces;
        for (const auto& plaintext : {bytesOf("{\"type\":\"append\"}"), std::vector<uint8_t>{}, audioFor(9, 3200),
                                      bytesOf("{\"type\":\"append\"}")}) {
            // The same box vector is reused, so it must shrink as well as grow: the 17-byte text
            // leaves 45 bytes, and the empty plaintext after it must leave exactly 28.
            sealer->sealInto(plaintext, box);
            ASSERT_EQ(box.size(), plaintext.size() + AESGCMCaptureSpoolCrypto::overheadBytes);
            EXPECT_EQ(crypto.open(box, key), plaintext);
            nonces.emplace_back(box.begin(), box.begin() + AESGCMCaptureSpoolCrypto::nonceBytes);
        }
        for (size_t i = 1; i < nonces.size(); ++i) EXPECT_NE(nonces[i], nonces[i - 1]);
        // A box is bound to its key.
        std::vector<uint8_t> other = key;
        // One flipped bit keeps the key's length valid, so the refusal has to come from the tag
        // check and not from the key size.
        other[0] ^= 1;
        std::vector<uint8_t> opened;
        EXPECT_FALSE(crypto.tryOpenInto(box, other, opened));
    }
    // A key of another size fails as the seal does.
    EXPECT_EQ(spoolErrorOf([&] { crypto.keyedSealer(std::vector<uint8_t>(20, 1)); }), CaptureSpoolError::Case::corrupt);
}

}  // namespace
