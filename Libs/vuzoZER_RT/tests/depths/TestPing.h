#pragma once
// Pieces of test pings: one detected sounding of the datagram writer.

#include <vhall_writer/vhall_writer.h>

inline vhall_writer::mrz_sounding sounding(float y, float z, float twtt = 0.1f) {
  vhall_writer::mrz_sounding s;
  s.detection_type = 0;
  s.detection_method = 1;
  s.y_re_ref_point_m = y;
  s.z_re_ref_point_m = z;
  s.two_way_travel_time = twtt;
  return s;
}
