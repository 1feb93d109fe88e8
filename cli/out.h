// A buffered text sink over a stdio stream or a string. Renderers write
// here so that a value of gigabytes streams out in chunks instead of being
// built as one string first.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace cli {

class Out {
public:
    explicit Out(std::FILE* file) : file_(file) {}
    explicit Out(std::string* target) : target_(target) {}
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() { flush(); }

    void put(char c) {
        buffer_.push_back(c);
        if (buffer_.size() >= chunk) flush();
    }
    void put(std::string_view text) {
        buffer_.append(text);
        if (buffer_.size() >= chunk) flush();
    }
    void flush() {
        if (buffer_.empty()) return;
        if (target_) {
            target_->append(buffer_);
        } else if (file_ && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
            failed_ = true;
        }
        buffer_.clear();
    }
    bool failed() const { return failed_; }

private:
    // Large blocks: a million-line tree is tens of writes, not thousands.
    static constexpr std::size_t chunk = 1 << 20;
    std::FILE* file_ = nullptr;
    std::string* target_ = nullptr;
    std::string buffer_;
    bool failed_ = false;
};

}  // namespace cli
