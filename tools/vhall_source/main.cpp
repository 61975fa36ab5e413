// vhall_source: a synthetic sounder serving a vhall datagram stream on TCP.
//
//   vhall_source [--port P] [--count N] [--rate HZ] [--heads single|dual|mixed]
//                [--start SECONDS] [--max-partition BYTES] [--junk N] [--clients K]
//
// Listens on 127.0.0.1:P (0, the default: an ephemeral port) and prints
// "port P" as its first line. Every client gets the whole stream: "#IIP",
// "#IOP", "#SVP", then N pings (default 20) at HZ pings per second (default 5;
// 0: as fast as possible), each after its "#SPO". --heads picks single-head,
// dual-head or alternating pings (default mixed: single whole, single
// partitioned, dual whole, dual partitioned, ...); --start is the wire time of
// the first ping in seconds since 1970 (default 1700000000); --junk sends N
// datagrams without '#' after the first ping. Runs until SIGINT or SIGTERM, or
// until K clients (K > 0) have received the whole stream.

#include "vhall_source/vhall_source.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: vhall_source [--port P] [--count N] [--rate HZ] [--heads single|dual|mixed]\n"
                         "                    [--start SECONDS] [--max-partition BYTES] [--junk N] [--clients K]\n");
    return 2;
}

bool number(const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    vhall_source::source_config cfg;
    double port = 0, clients = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char* arg = argv[++i];
        double v = 0;
        if (opt == "--heads") {
            if (!vhall_source::parse_head_mode(arg, cfg.heads))
                return usage();
            continue;
        }
        if (!number(arg, v))
            return usage();
        if (opt == "--port" && v <= 65535)
            port = v;
        else if (opt == "--count" && v <= 65535)
            cfg.count = static_cast<std::size_t>(v);
        else if (opt == "--rate")
            cfg.rate_hz = v;
        else if (opt == "--start")
            cfg.start_time_ns = static_cast<std::int64_t>(v) * 1000000000LL;
        else if (opt == "--max-partition" && v >= 1024 && v <= 65535)
            cfg.max_partition_length = static_cast<std::size_t>(v);
        else if (opt == "--junk")
            cfg.junk = static_cast<std::size_t>(v);
        else if (opt == "--clients")
            clients = v;
        else
            return usage();
    }

    // The signals are taken synchronously below, never by a handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        vhall_source::tcp_source source(cfg, static_cast<std::uint16_t>(port));
        std::printf("port %u\n", unsigned(source.port()));
        std::fflush(stdout);
        const timespec tick{0, 100000000};
        for (;;) {
            if (sigtimedwait(&signals, nullptr, &tick) > 0)
                break;
            if (clients > 0 && source.clients_served() >= static_cast<std::size_t>(clients))
                break;
        }
        source.stop();
        std::printf("served %zu clients\n", source.clients_served());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vhall_source: %s\n", e.what());
        return 1;
    }
    return 0;
}
