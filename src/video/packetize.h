// One entry point for the frame send path: the packetizer of a stream's codec.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "video/rtp.h"

namespace quillon::video {

// Cuts `frame` into packets of `stream`, numbering them and advancing the
// stream to its next frame. `header_source` is the VP9 header source, read as
// given (the caller passes the frame itself when it has nothing else). On
// failure the timestamp is not advanced.
MediaResult<std::vector<OutgoingRtpPacket>> packetize(VideoCodec codec, RtpStreamState& stream,
                                                      std::span<const std::uint8_t> frame,
                                                      std::span<const std::uint8_t> header_source,
                                                      double frame_time_ms);

}  // namespace quillon::video
