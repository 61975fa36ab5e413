#pragma once
// The ping stream's frame: a uint32 little-endian byte count that does not
// count itself, then one serialized Zq_ping_message.

#include <memory>
#include <ostream>
#include <string>

#include "vhall/ping_record.h"

namespace ZqPingMessage::Serialization {
class Zq_ping_message;
}

namespace vhall2protobuf {

// Appends one frame of `record` to `out`.
void write_ping_frame(std::ostream& out, const ping_record& record);

// Fills `msg` from `record`: every field, the beams in order.
void fill_ping_message(const ping_record& record, ZqPingMessage::Serialization::Zq_ping_message& msg);

// Writes frames into one buffer, reusing the buffer from ping to ping so
// that a steady stream of pings allocates nothing; the message is encoded
// directly, with the bytes write_ping_frame gives.
class ping_frame_writer {
public:
    ping_frame_writer();
    ~ping_frame_writer();
    ping_frame_writer(const ping_frame_writer&) = delete;
    ping_frame_writer& operator=(const ping_frame_writer&) = delete;

    // The frame of `record`; valid until the next call.
    const std::string& write(const ping_record& record);

private:
    std::string frame_;
};

}  // namespace vhall2protobuf
