#pragma once
// The JPEG encoder behind makeJpegImageEncoder(), with what it did for the
// last picture, so that tests and benchmarks can tell a spliced frame from a
// whole one.
//
// Every frame is one baseline 4:2:0 JPEG with the quality's standard tables
// and a restart marker after every MCU row (16 picture rows). A restart
// resets the DC prediction and starts on a byte boundary, so the coded bytes
// of one MCU row depend only on that row's pixels: when a picture follows the
// previous one of its stream and says which rows changed, only the MCU rows
// those touch are encoded again, and the frame is the previous header, the
// previous bytes of every other row and the new ones, in row order. The result
// is byte for byte the frame a whole encode of the picture would give.
//
// The same independence lets a busy frame be encoded in bands: the rows to
// encode are cut into a few runs, each encoded on its own thread, and joined
// in order under one header. The bytes are again those of a single encode;
// only the wall time of a large frame shrinks.

#include <cstddef>
#include <memory>

#include "platform/image_encoder.hpp"

namespace corvane::platform {

struct JpegEncodeReport {
  bool spliced = false;  // built from the previous frame's rows and new ones
  int mcuRows = 0;       // MCU rows of the picture
  int rowsEncoded = 0;   // MCU rows that went through the encoder this time
  int bands = 0;         // threads those rows were shared out to (1: the caller alone)
};

struct JpegEncoderOptions {
  // Most bands one frame is cut into; 0 takes the machine's default (the
  // caller and up to three workers, one core left free).
  int maxBands = 0;
  // Fewest pixels a band is worth, a byte the rows coded to last time
  // counting as four: below this, handing rows to other threads costs more
  // than the frame's wait is worth. Each band on a worker costs CPU of its
  // own (its thread wakes, its compressor starts, its rows cross to another
  // core): four bands cost a full-motion 1280x720 stream 10-20 % more CPU
  // per frame than one, to save a frame 2 ms. The rows of ordinary content
  // (1600x900 of video, a 1920x1080 desktop) go in one band; busy ones (a
  // noise picture, where one thread takes 10 ms and more) are cut.
  std::size_t minBandPixels = 2'000'000;
};

class JpegEncoder : public ImageEncoder {
 public:
  // What the last successful call did; all zero after a failed one.
  virtual const JpegEncodeReport& lastEncode() const = 0;
};

std::unique_ptr<JpegEncoder> makeJpegEncoder(JpegEncoderOptions options = {});

}  // namespace corvane::platform
