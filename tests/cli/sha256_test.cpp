// The digest of long values: both compression engines against the published
// test vectors, against each other, and fed in uneven pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/sha256.h"

namespace {

using Engine = cli::Sha256::Engine;

std::string digest(Engine engine, const std::string& message) {
    cli::Sha256 hash(engine);
    hash.update(message.data(), message.size());
    return hash.hexDigest();
}

// Bytes that repeat no block: the top byte of a linear congruential
// sequence.
std::string noiseBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 1;
    for (char& byte : bytes) {
        x = x * 1103515245u + 12345u;
        byte = char(x >> 24);
    }
    return bytes;
}

// 1 MiB and 37 bytes: 16384 whole blocks and a tail; the digest is from an
// independent implementation.
const std::size_t noiseSize = (1 << 20) + 37;
const char* const noiseDigest = "85a00b3689e0f1e1a36cd02d80131e0dd39b055af2c8d1c730eb45f807149330";

class Sha256Engine : public testing::TestWithParam<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, Sha256Engine, testing::Values(Engine::fastest, Engine::portable),
                         [](const testing::TestParamInfo<Engine>& engine) {
                             return std::string(engine.param == Engine::fastest ? "Fastest" : "Portable");
                         });

TEST_P(Sha256Engine, PublishedVectorsAndBlockBorders) {
    struct Case {
        const char* name;
        std::string message;
        const char* digest;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million 'a's", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Around the lengths at which the padding needs a second block.
        {"55 bytes", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 bytes", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"63 bytes", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {"64 bytes", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"65 bytes", std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {"119 bytes", std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {"120 bytes", std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digest(GetParam(), c.message), c.digest);
    }
}

TEST_P(Sha256Engine, OddPiecesGiveTheDigestOfTheWhole) {
    // Pieces that end short of, on and past block borders, empty ones
    // among them, so that pending bytes meet runs of whole blocks.
    const std::string noise = noiseBytes(noiseSize);
    const std::size_t sizes[] = {1, 63, 0, 64, 65, 127, 3, 4096, 200, 0, 55, 9};
    cli::Sha256 hash(GetParam());
    std::size_t fed = 0;
    for (std::size_t i = 0; fed < noise.size(); ++i) {
        std::size_t n = std::min(sizes[i % (sizeof sizes / sizeof sizes[0])], noise.size() - fed);
        hash.update(noise.data() + fed, n);
        fed += n;
    }
    EXPECT_EQ(hash.hexDigest(), noiseDigest);
}

TEST(Sha256, EnginesAgreeOverManyBlocks) {
    // Where the processor has SHA instructions the default engine takes
    // them; this holds them against the portable code on every number of
    // whole blocks up to 300, each with a tail of its own length, and on
    // the whole input.
    RecordProperty("hardware", cli::Sha256::hardwareAvailable() ? "yes" : "no");
    const std::string noise = noiseBytes(noiseSize);
    for (std::size_t blocks = 0; blocks <= 300; ++blocks) {
        std::string part = noise.substr(0, blocks * 64 + blocks % 64);
        SCOPED_TRACE(part.size());
        ASSERT_EQ(digest(Engine::fastest, part), digest(Engine::portable, part));
    }
    EXPECT_EQ(digest(Engine::fastest, noise), noiseDigest);
    EXPECT_EQ(digest(Engine::portable, noise), noiseDigest);
}

}  // namespace
