/*
 * Routes a datagram header to the handler for its type, falling back to a default handler or else
 * recording the type as unhandled, and formats byte counts for log lines.
 */
#include "vhall/ping_dispatcher.h"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace vhall2protobuf {

bool dgm_dispatcher::dispatch(const vhall::dgm_header& header)
{
    const auto it = handlers_.find(header.type);
    if (it != handlers_.end())
        return it->second(header);
    if (default_handler_)
        return default_handler_(header);
    unhandled_.insert(header.type);
    return false;
}

std::string format_byte_count(double count, int decimals)
{
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    constexpr int last_unit = static_cast<int>(sizeof(units) / sizeof(units[0])) - 1;

    double x = count;
    int i = 0;
    // fabs lets negative counts scale too; past "EB" the loop stops, so larger values stay above
    // 1000 EB.
    while (std::fabs(x) > 1000.0 && i < last_unit) {
        x /= 1000.0;
        ++i;
    }
    std::ostringstream text;
    // A negative decimals count is printed as 0 decimals.
    text << std::fixed << std::setprecision(decimals < 0 ? 0 : decimals) << x << ' ' << units[i];
    return text.str();
}

}  // namespace vhall2protobuf
