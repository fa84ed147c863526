// What kind of frame a depacketized frame is, per codec, read from its first
// bytes: the rules of python/quillon/video.py (is_key_frame, starts_cleanly),
// which the receive pipeline must match exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "video/rtp.h"

namespace quillon::receive {

using FrameBytes = std::span<const std::uint8_t>;

// Decodes without any frame before it: H.264 IDR, H.265 IRAP, VP8/VP9 key
// frames, AV1 KEY_FRAME.
bool is_key_frame(video::VideoCodec codec, FrameBytes frame);
// Begins where a frame begins (AUD or SPS/VPS, a VP8/VP9 key frame, an AV1
// sequence header or temporal delimiter; without parameter sets seen, an
// IDR/IRAP slice that starts its picture).
bool starts_cleanly(video::VideoCodec codec, FrameBytes frame, bool parameter_sets_seen);
// Carries an H.264 SPS or an H.265 VPS.
bool carries_parameter_sets(video::VideoCodec codec, FrameBytes frame);
// The NAL type of the first picture unit (H.264 types 1..5, H.265 below 32);
// nothing for a frame without one or another codec.
std::optional<int> first_vcl_type(video::VideoCodec codec, FrameBytes frame);
// H.265 NAL types: IDR (19, 20) and RASL (8, 9) pictures.
bool is_h265_idr(int type);
bool is_h265_rasl(int type);

}  // namespace quillon::receive
