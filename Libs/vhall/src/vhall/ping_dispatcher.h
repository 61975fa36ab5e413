#pragma once
// Routing of received datagrams by type, and the byte counts of its log lines.

#include <functional>
#include <map>
#include <set>
#include <string>

#include "vhall/dgm_header.h"

namespace vhall2protobuf {

class dgm_dispatcher {
public:
    using handler = std::function<bool(const vhall::dgm_header&)>;

    void set_handler(const vhall::dgm_type_code& type, handler h) { handlers_[type] = std::move(h); }
    void set_default_handler(handler h) { default_handler_ = std::move(h); }

    // Calls the handler registered for the header's type, else the default
    // handler, and returns its result. Without either the type is remembered
    // as unhandled and the result is false. A registered but empty handler
    // raises std::bad_function_call.
    bool dispatch(const vhall::dgm_header& header);

    const std::set<vhall::dgm_type_code>& unhandled_types() const { return unhandled_; }

private:
    std::map<vhall::dgm_type_code, handler> handlers_;
    handler default_handler_;
    std::set<vhall::dgm_type_code> unhandled_;
};

// The count scaled by powers of 1000 to its unit ("B", "KB", ... "EB"), with
// `decimals` decimals: (1500000, 1) gives "1.5 MB". Exactly 1000 stays "1000 B".
std::string format_byte_count(double count, int decimals);

}  // namespace vhall2protobuf
