// SHA-256, for digests of values too long to print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

class Sha256 {
public:
    // Which code compresses the blocks. `fastest` takes the processor's SHA
    // instructions where it has them (several times the speed on values of
    // gigabytes) and the portable code elsewhere; tests take `portable` to
    // hold the two against each other.
    enum class Engine { fastest, portable };

    explicit Sha256(Engine engine = Engine::fastest);
    void update(const void* data, std::size_t size);
    // The digest as 64 lower-case hexadecimal digits; the object is spent.
    std::string hexDigest();

    // Whether `fastest` uses the processor's SHA instructions here.
    static bool hardwareAvailable();

private:
    using Compress = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
    Compress compress_;
    std::uint32_t state_[8];
    std::uint8_t pending_[64];
    std::size_t pendingSize_ = 0;
    std::uint64_t totalBytes_ = 0;
};

std::string sha256Hex(const void* data, std::size_t size);

}  // namespace cli
