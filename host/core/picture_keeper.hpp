#pragma once
// Keeps a viewer's picture coming back after the agent gave up on its stream.
//
// The agent reports a stream it could not keep or set up again as an "error"
// and then either holds the failed stream or has none: with none, it drops a
// "monitor" or "quality" and only a "start" sets a stream up; holding one, a
// "start" is ignored and "monitor" or "quality" make the stream again. The
// host cannot tell which, so after an "error" and until the next frame, the
// viewer's choice of display or quality goes to the agent behind a "start":
// exactly one of the two acts, and the picture comes back either way.
//
// In the first case the "start" shows the first display (and a new
// "monitors", which resets the page's picker to it): the display the viewer
// chose is not kept then.

#include "host/core/viewer_message.hpp"

#include <string>
#include <utility>

namespace corvane::host {

class PictureKeeper {
 public:
  PictureKeeper(bool control, std::string quality) : control_(control), quality_(std::move(quality)) {}

  // What the agent wrote: a frame shows a picture, an "error" that there
  // may be none any more.
  void sawFrame() { lost_ = false; }
  void sawError() { lost_ = true; }

  // Whether the viewer's next choice needs a "start" in front of it.
  bool lost() const { return lost_; }

  // The viewer chose a display or a quality (a Monitor or Quality action):
  // a quality is the one a later "start" carries.
  void chose(const ViewerAction& action);

  // The "start" line of this session: input as granted, `audio` as the gate
  // allows it now, the newest quality chosen.
  std::string startLine(bool audio) const;

  // The lines for the agent for such a choice (which counts as chosen).
  // With the picture lost they begin with startLine(audio).
  std::string linesFor(const ViewerAction& action, bool audio);

 private:
  bool control_;
  std::string quality_;
  bool lost_ = false;
};

}  // namespace corvane::host
