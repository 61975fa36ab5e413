// The ping schemas as the clients know them: names, numbers and types of every
// field, and both files registered with the runtime before main.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <zq-ping-message.pb.h>

#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Describes one expected field. message_type is checked only when it is non-empty.
struct field_case {
    int number;
    const char* name;
    FieldDescriptor::Type type;
    bool repeated;
    const char* message_type;  // full name of a message field's type, else ""
};

// Looks up the message by full name in the generated pool. A failing ASSERT returns from this
// helper only. The field count must match exactly, so an extra field fails even when every listed
// one matches. Each field is found by number, then its name, type and repeatedness are compared.
void expect_fields(const char* message, const std::vector<field_case>& fields)
{
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(message);
    ASSERT_NE(d, nullptr) << message;
    EXPECT_EQ(d->field_count(), static_cast<int>(fields.size())) << message;
    for (const field_case& c : fields) {
        // Every failure is labelled with message.field.
        SCOPED_TRACE(std::string(message) + "." + c.name);
        const FieldDescriptor* f = d->FindFieldByNumber(c.number);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->name(), c.name);
        EXPECT_EQ(f->type(), c.type);
        EXPECT_EQ(f->is_repeated(), c.repeated);
        // A non-empty string means a message-typed field whose type's full name is compared.
        if (*c.message_type) {
            EXPECT_EQ(f->message_type()->full_name(), c.message_type);
        }
        // Repeated scalar numbers must be packed, as proto3 does by default. Repeated message
        // fields such as Zq_beam_data are not packable and are skipped.
        if (f->is_repeated() && f->is_packable()) {
            EXPECT_TRUE(f->is_packed());
        }
    }
}

// Short aliases keep the field tables on one line each.
constexpr auto U32 = FieldDescriptor::TYPE_UINT32;
constexpr auto F32 = FieldDescriptor::TYPE_FLOAT;
constexpr auto F64 = FieldDescriptor::TYPE_DOUBLE;
constexpr auto MSG = FieldDescriptor::TYPE_MESSAGE;

TEST(PingSchema, PingMessageFields)
{
    // Thirteen fields. The timestamp is the well-known google.protobuf.Timestamp, and field 13 is
    // the repeated beam list.
    expect_fields("ZqPingMessage.Serialization.Zq_ping_message",
                  {{1, "timestamp", MSG, false, "google.protobuf.Timestamp"},
                   {2, "ping_cnt", U32, false, ""},
                   {3, "num_beams", U32, false, ""},
                   {4, "num_head", U32, false, ""},
                   {5, "heading_vessel_deg", F32, false, ""},
                   {6, "sound_speed_at_txdepth_m_per_sec", F32, false, ""},
                   {7, "tx_transducer_depth_m", F32, false, ""},
                   {8, "z_water_level_ref_point_m", F32, false, ""},
                   {9, "lat_long_info", U32, false, ""},
                   {10, "latitude_deg", F64, false, ""},
                   {11, "longitude_deg", F64, false, ""},
                   {12, "ellipsoid_height_ref_point_m", F32, false, ""},
                   {13, "Zq_beam_data", MSG, true, "ZqPingMessage.Serialization.Zq_beam_data"}});
    // Every beam field is a non-repeated scalar.
    expect_fields("ZqPingMessage.Serialization.Zq_beam_data",
                  {{1, "detection_type", U32, false, ""},
                   {2, "detection_method", U32, false, ""},
                   {3, "detection_class", U32, false, ""},
                   {4, "quality_factor", F32, false, ""},
                   {5, "reflectivity1_db", F32, false, ""},
                   {6, "reflectivity2_db", F32, false, ""},
                   {7, "beam_angle_re_rx", F32, false, ""},
                   {8, "two_way_travel_time_sec", F32, false, ""},
                   {9, "delta_latitude_deg", F32, false, ""},
                   {10, "delta_longitude_deg", F32, false, ""},
                   {11, "z_reRefPoint_m", F32, false, ""},
                   {12, "y_reRefPoint_m", F32, false, ""},
                   {13, "x_reRefPoint_m", F32, false, ""}});
}

// No code of ours references the trace classes: they must be registered all
// the same, by being linked whole.
TEST(PingSchema, TraceMessageRegisteredThoughUnused)
{
    // samples is a repeated float, so the helper also requires it to be packed.
    expect_fields("TraceMessage.Serialization.Trace_Message",
                  {{1, "tx_time", MSG, false, "google.protobuf.Timestamp"},
                   {2, "samples", F32, true, ""},
                   {3, "sample_rate", F32, false, ""},
                   {4, "trace_offset", F32, false, ""},
                   {5, "latitude", F64, false, ""},
                   {6, "longitude", F64, false, ""},
                   {7, "ping_information", MSG, false, "TraceMessage.Serialization.Pulse_Parameter_Message"},
                   {8, "beam_data", MSG, true, "TraceMessage.Serialization.Beam_Data"},
                   {9, "heave", F32, false, ""},
                   {10, "heading", F32, false, ""},
                   {11, "pitch", F32, false, ""},
                   {12, "roll", F32, false, ""}});
    expect_fields("TraceMessage.Serialization.Beam_Data",
                  {{1, "tx_sector_number", U32, false, ""},
                   {2, "angle", F32, false, ""},
                   {3, "travel_time", F32, false, ""},
                   {4, "depth", F32, false, ""},
                   {5, "samples", F32, true, ""}});
    // The empty list requires this message to have no fields at all.
    expect_fields("TraceMessage.Serialization.Pulse_Parameter_Message", {});

    // FindFileByName gives null for a file absent from the generated pool. Both files must be
    // proto3 and carry this csharp_namespace option.
    for (const char* file : {"zq-ping-message.proto", "trace-message.proto"}) {
        const auto* fd = DescriptorPool::generated_pool()->FindFileByName(file);
        ASSERT_NE(fd, nullptr) << file;
        EXPECT_EQ(fd->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
        EXPECT_EQ(fd->options().csharp_namespace(), "VH.Wexa.Tarnwell.Protobuf");
    }
}

}  // namespace
