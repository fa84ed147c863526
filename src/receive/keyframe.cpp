/*
 * Classifies a depacketized video frame from its leading bytes, with one path per codec. H.264 and
 * H.265 frames are scanned as Annex B streams: each_unit finds four-byte start codes and passes on
 * up to three bytes of each NAL unit, and first_vcl picks the first picture unit from them. VP8
 * and VP9 are judged from the uncompressed frame header, and AV1 by walking OBU headers with
 * each_obu. No state is kept between calls.
 */
#include "receive/keyframe.h"

#include <algorithm>
#include <cstddef>

namespace quillon::receive {

namespace {

using video::VideoCodec;

constexpr int kH264Idr = 5;
constexpr int kH264Sps = 7;
constexpr int kH264Aud = 9;
constexpr int kH265IdrW = 19;
constexpr int kH265IdrN = 20;
constexpr int kH265Vps = 32;
constexpr int kH265Aud = 35;
constexpr int kAv1SequenceHeader = 1;
constexpr int kAv1TemporalDelimiter = 2;
constexpr int kAv1FrameHeader = 3;
constexpr int kAv1Frame = 6;

bool h265_irap(int type) { return type >= 16 && type <= 23; }

// The offset of the next 00 00 00 01 at or after `from`, or nothing.
std::optional<std::size_t> find_start_code(FrameBytes frame, std::size_t from) {
  // `at + 4 <= size` keeps all four reads in bounds, so a frame shorter than four bytes yields
  // nothing.
  for (std::size_t at = from; at + 4 <= frame.size(); ++at) {
    if (frame[at + 3] > 1) {
      at += 3;  // none of the next three positions can start a code
      continue;
    }
    if (frame[at] == 0 && frame[at + 1] == 0 && frame[at + 2] == 0 && frame[at + 3] == 1) return at;
  }
  return std::nullopt;
}

// Calls `unit(first_bytes)` with up to 3 bytes after each start code, for at
// most `limit` units, until it returns true; returns whether one did.
template <class F>
bool each_unit(FrameBytes frame, int limit, F&& unit) {
  auto at = find_start_code(frame, 0);
  while (at && limit > 0) {
    --limit;
    // The unit view is clamped to the frame: in a 10-byte frame with a code at 6, begin is 10 and
    // the unit is empty.
    const std::size_t begin = *at + 4;
    const std::size_t end = std::min(frame.size(), begin + 3);
    if (unit(frame.subspan(std::min(begin, frame.size()), end > begin ? end - begin : 0))) return true;
    at = find_start_code(frame, begin);
  }
  return false;
}

struct Vcl {
  int type;
  FrameBytes unit;
};

std::optional<Vcl> first_vcl(VideoCodec codec, FrameBytes frame) {
  std::optional<Vcl> found;
  // At most 64 units are read; the first one with a picture type ends the scan, so parameter sets
  // before it are passed over.
  each_unit(frame, 64, [&](FrameBytes unit) {
    if (codec == VideoCodec::H264) {
      if (!unit.empty() && (unit[0] & 0x1F) >= 1 && (unit[0] & 0x1F) <= 5) found = Vcl{unit[0] & 0x1F, unit};
    } else if (unit.size() >= 2 && ((unit[0] >> 1) & 0x3F) < 32) {
      found = Vcl{(unit[0] >> 1) & 0x3F, unit};
    }
    return found.has_value();
  });
  return found;
}

bool vp9_key(FrameBytes frame) {
  if (frame.size() < 5) return false;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 5; ++i) bits = bits << 8 | frame[i];
  if (bits >> 38 != 2) return false;
  int at = 36;
  // Two profile bits follow the marker; when both are set, a reserved bit comes first and every
  // later field moves down one bit.
  if (((bits >> 36) & 0x3) == 0x3) --at;  // profile 3's reserved bit
  if ((bits >> (at - 1)) & 1) return false;  // show_existing_frame
  if ((bits >> (at - 2)) & 1) return false;  // not a key frame
  // After frame_type come show_frame and error_resilient_mode, then 24 bits matched against a
  // fixed value; for profiles 0 to 2, at is 36, the shift is 8, and these are bytes 1 to 3 of the
  // frame.
  return ((bits >> (at - 4 - 24)) & 0xFFFFFF) == 0x498342;
}

struct Obu {
  int type;
  std::optional<std::uint8_t> first;  // the first payload byte
};

// (type, first payload byte) of each OBU, for at most `limit` OBUs, until
// `visit` returns true.
template <class F>
bool each_obu(FrameBytes frame, int limit, F&& visit) {
  const std::size_t length = frame.size();
  std::size_t at = 0;
  while (at < length && limit > 0) {
    --limit;
    const std::uint8_t header = frame[at];
    at += (header & 0x04) ? 2 : 1;
    // Without a size field the OBU runs to the end of the frame.
    std::uint64_t size = at < length ? length - at : 0;
    bool to_end = true;
    // Bit 1 marks a LEB128 size: seven bits per byte, low group first, going on while the top bit
    // is set. For example, 0x85 0x01 gives 5 + (1 << 7) = 133.
    if (header & 0x02) {
      to_end = false;
      size = 0;
      unsigned shift = 0;
      while (at < length) {
        const std::uint8_t byte = frame[at++];
        size |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        shift += 7;
        // The field ends after at most nine bytes even if the top bit stays set.
        if (!(byte & 0x80) || shift > 56) break;
      }
    }
    Obu obu{(header >> 3) & 0x0F, std::nullopt};
    if (at < length && size >= 1) obu.first = frame[at];
    if (visit(obu)) return true;
    // With no size field, or a size reaching past the frame, the walk ends after this OBU instead
    // of stepping outside the frame.
    if (to_end || size >= length - std::min(at, length)) {
      at = length;
    } else {
      at += static_cast<std::size_t>(size);
    }
  }
  return false;
}

bool av1_key(FrameBytes frame) {
  bool key = false;
  each_obu(frame, 16, [&](const Obu& obu) {
    if (obu.type != kAv1FrameHeader && obu.type != kAv1Frame) return false;
    // Only the first frame or frame-header OBU decides; a first byte with its top three bits clear
    // means show_existing_frame 0 and frame_type KEY_FRAME.
    key = obu.first && (*obu.first & 0xE0) == 0;
    return true;
  });
  return key;
}

}  // namespace

std::optional<int> first_vcl_type(VideoCodec codec, FrameBytes frame) {
  if (codec != VideoCodec::H264 && codec != VideoCodec::H265) return std::nullopt;
  auto vcl = first_vcl(codec, frame);
  if (!vcl) return std::nullopt;
  return vcl->type;
}

bool is_key_frame(VideoCodec codec, FrameBytes frame) {
  if (frame.empty()) return false;
  switch (codec) {
    case VideoCodec::H264: {
      auto vcl = first_vcl(codec, frame);
      return vcl && vcl->type == kH264Idr;
    }
    case VideoCodec::H265: {
      auto vcl = first_vcl(codec, frame);
      return vcl && h265_irap(vcl->type);
    }
    case VideoCodec::VP8:
      // P bit clear, and the key frame start code after the 3-byte tag.
      return (frame[0] & 0x01) == 0 && frame.size() >= 6 && frame[3] == 0x9d && frame[4] == 0x01 &&
             frame[5] == 0x2a;
    case VideoCodec::VP9:
      return vp9_key(frame);
    case VideoCodec::AV1:
      return av1_key(frame);
  }
  return false;
}

bool starts_cleanly(VideoCodec codec, FrameBytes frame, bool parameter_sets_seen) {
  if (frame.empty()) return false;
  switch (codec) {
    case VideoCodec::H264:
    case VideoCodec::H265: {
      FrameBytes unit;
      // With a limit of 1, only the first NAL unit is read; a frame with no start code leaves
      // `unit` empty, and it is refused.
      each_unit(frame, 1, [&](FrameBytes first) {
        unit = first;
        return true;
      });
      if (unit.size() < 2) return false;
      if (codec == VideoCodec::H264) {
        const int kind = unit[0] & 0x1F;
        // An AUD or SPS up front always starts cleanly; a bare IDR slice counts only before any
        // parameter sets are seen, and only when it opens its picture.
        if (kind == kH264Aud || kind == kH264Sps) return true;
        // first_mb_in_slice, ue(v), is 0 when its first bit is 1.
        return !parameter_sets_seen && kind == kH264Idr && (unit[1] & 0x80) != 0;
      }
      const int kind = (unit[0] >> 1) & 0x3F;
      if (kind == kH265Aud || kind == kH265Vps) return true;
      // first_slice_segment_in_pic_flag after the 2-byte NAL header.
      return !parameter_sets_seen && h265_irap(kind) && unit.size() > 2 && (unit[2] & 0x80) != 0;
    }
    case VideoCodec::VP8:
    case VideoCodec::VP9:
      return is_key_frame(codec, frame);
    case VideoCodec::AV1: {
      bool clean = false;
      each_obu(frame, 1, [&](const Obu& obu) {
        clean = obu.type == kAv1SequenceHeader || obu.type == kAv1TemporalDelimiter;
        return true;
      });
      return clean;
    }
  }
  return false;
}

bool carries_parameter_sets(VideoCodec codec, FrameBytes frame) {
  if (codec == VideoCodec::H264) {
    // Up to eight units are checked; for H.265 only a VPS counts.
    return each_unit(frame, 8, [](FrameBytes unit) { return !unit.empty() && (unit[0] & 0x1F) == kH264Sps; });
  }
  if (codec == VideoCodec::H265) {
    return each_unit(frame, 8, [](FrameBytes unit) { return !unit.empty() && ((unit[0] >> 1) & 0x3F) == kH265Vps; });
  }
  return false;
}

bool is_h265_idr(int type) { return type == kH265IdrW || type == kH265IdrN; }
bool is_h265_rasl(int type) { return type == 8 || type == 9; }

}  // namespace quillon::receive
