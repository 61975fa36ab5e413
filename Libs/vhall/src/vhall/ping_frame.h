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

// Writes frames, each into a string of its own that the caller takes over
// (the frame server queues it without a copy); the message is encoded
// directly, with the bytes write_ping_frame gives.
class ping_frame_writer {
public:
    ping_frame_writer();
    ~ping_frame_writer();
    ping_frame_writer(const ping_frame_writer&) = delete;
    ping_frame_writer& operator=(const ping_frame_writer&) = delete;

    // The frame of `record`.
    std::string write(const ping_record& record);
    // The same bytes, in storage that comes back to the writer once the
    // last holder lets go of the frame (the frame server, after its last
    // client): the next frame is encoded into it, without a fresh allocation
    // to clear first. Any thread may let go.
    std::shared_ptr<const std::string> write_shared(const ping_record& record);

private:
    struct spare_frames;
    std::shared_ptr<spare_frames> m_spares;
};

}  // namespace vhall2protobuf
