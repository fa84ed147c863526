/*
 * Hands a frame to its codec's packetizer; only H.264 is handled, and every other codec returns
 * UnsupportedCodec at once without touching the stream.
 */
#include "video/packetize.h"

#include "video/h264.h"

namespace quillon::video {

MediaResult<std::vector<OutgoingRtpPacket>> packetize(VideoCodec codec, RtpStreamState& stream,
                                                      std::span<const std::uint8_t> frame,
                                                      std::span<const std::uint8_t> header_source,
                                                      double frame_time_ms) {
  (void)header_source;
  switch (codec) {
    case VideoCodec::H264:
      return packetize_h264(stream, frame, frame_time_ms);
    case VideoCodec::H265:
    case VideoCodec::VP8:
    case VideoCodec::VP9:
    case VideoCodec::AV1:
      return MediaError::UnsupportedCodec;
  }
  // Reached only for a codec value that none of the switch's cases names.
  return MediaError::UnsupportedCodec;
}

}  // namespace quillon::video
