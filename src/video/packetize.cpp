#include "video/packetize.h"

#include "video/av1.h"
#include "video/h264.h"
#include "video/h265.h"
#include "video/vp8.h"
#include "video/vp9.h"

namespace quillon::video {

MediaResult<std::vector<OutgoingRtpPacket>> packetize(VideoCodec codec, RtpStreamState& stream,
                                                      std::span<const std::uint8_t> frame,
                                                      std::span<const std::uint8_t> header_source,
                                                      double frame_time_ms) {
  switch (codec) {
    case VideoCodec::H264:
      return packetize_h264(stream, frame, frame_time_ms);
    case VideoCodec::H265:
      return packetize_h265(stream, frame, frame_time_ms);
    case VideoCodec::VP8:
      return packetize_vp8(stream, frame, frame_time_ms);
    case VideoCodec::VP9:
      return packetize_vp9(stream, frame, header_source, frame_time_ms);
    case VideoCodec::AV1:
      return packetize_av1(stream, frame, frame_time_ms);
  }
  return MediaError::UnsupportedCodec;
}

}  // namespace quillon::video
