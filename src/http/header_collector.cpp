#include "http/header_collector.h"

#include "http/http_head.h"

namespace mk {

void HeaderCollector::Append(std::string_view bytes) { data_.append(bytes); }

void HeaderCollector::Reset() {
    // Release the memory too: a collector may sit idle for a long session.
    std::string().swap(data_);
}

bool HeaderCollector::Complete() const { return Ready() && HeadComplete(data_); }

}  // namespace mk
