// A buffered text sink over a stdio stream or a string. Renderers write
// here so that a value of gigabytes streams out in chunks instead of being
// built as one string first.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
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
        *room(1) = c;
        commit(1);
    }
    void put(std::string_view text) {
        if (!text.empty()) std::memcpy(room(text.size()), text.data(), text.size());
        commit(text.size());
    }
    // Room for up to `size` bytes at the end of what is held, to be written
    // in place and then kept by commit(): a line is assembled where it goes.
    char* room(std::size_t size) {
        if (size > capacity_ - size_) grow(size);
        return data_.get() + size_;
    }
    void commit(std::size_t size) {
        size_ += size;
        if (size_ >= chunk) flush();
    }
    void flush() {
        if (size_ == 0) return;
        if (target_) {
            target_->append(data_.get(), size_);
        } else if (file_ && std::fwrite(data_.get(), 1, size_, file_) != size_) {
            failed_ = true;
        }
        size_ = 0;
    }
    bool failed() const { return failed_; }

private:
    // Large blocks: a million-line tree is tens of writes, not thousands.
    static constexpr std::size_t chunk = 1 << 20;
    void grow(std::size_t size) {
        std::size_t capacity = capacity_ ? capacity_ : chunk + (chunk >> 4);
        while (capacity - size_ < size) capacity *= 2;
        std::unique_ptr<char[]> data(new char[capacity]);
        if (size_) std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }
    std::FILE* file_ = nullptr;
    std::string* target_ = nullptr;
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
    bool failed_ = false;
};

}  // namespace cli
