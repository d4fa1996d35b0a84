#pragma once

// Gathers a message head that arrives in pieces.

#include <cstddef>
#include <string>
#include <string_view>

namespace mk {

class HeaderCollector {
public:
    // Adds the bytes after those already held; an empty piece changes nothing.
    void Append(std::string_view bytes);
    // Drops everything held.
    void Reset();

    // Holds at least one byte.
    bool Ready() const { return !data_.empty(); }
    // Holds the end of a head (CR LF CR LF).
    bool Complete() const;

    const std::string& Data() const { return data_; }
    std::size_t Length() const { return data_.size(); }

private:
    std::string data_;
};

}  // namespace mk
