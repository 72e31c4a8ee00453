#pragma once
// The host's side of the gate's line protocol for one viewing session: the
// lines to write and the matching of answers to questions. The gate answers
// every line, in order, so questions can be pipelined and each answer goes
// to the oldest question still waiting.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace corvane::host {

struct Grants {
  bool input = false;
  bool clipboard = false;
  bool audio = false;
  std::uint64_t lifetimeSeconds = 0;  // 0: until the viewer leaves
};

class GateSession {
 public:
  using Answer = std::function<void(bool allowed)>;
  using Clock = std::chrono::steady_clock;
  // Tells when each question is asked; replaceable for tests.
  using Now = std::function<Clock::time_point()>;

  // A fresh session identifier: 36 characters in the usual UUID form, random.
  static std::string newSessionId();

  explicit GateSession(std::string sessionId, Now now = Clock::now) : id_(std::move(sessionId)), now_(std::move(now)) {}
  const std::string& id() const { return id_; }
  // The next viewing session: a new identifier and sequence numbers from 1.
  // Questions of the last session still waiting keep their answers.
  void restart(std::string sessionId) {
    id_ = std::move(sessionId);
    sequence_ = 0;
  }

  // Lines to send (each ends with a line feed); `answer` is called when the
  // gate's answer to that line arrives, or with false when the gate is gone.
  std::string approve(const Grants& grants, Answer answer);
  std::string permit(const std::string& capability, Answer answer);
  std::string revoke(Answer answer = {});

  // One answer line from the gate (without its line feed). Anything but
  // "allow" counts as a refusal. An answer with no question waiting is
  // ignored and reported as false.
  bool answer(const std::string& line);
  // The gate went away: every waiting question is refused.
  void fail();

  std::uint64_t lastSequence() const { return sequence_; }
  std::size_t waiting() const { return pending_.size(); }
  // True when the oldest question still waiting was asked more than `bound`
  // ago. The gate answers at once; one that does not is hung, and since
  // answers are matched to questions by their order, a late one could no
  // longer be told from the answer to the next question.
  bool overdue(std::chrono::milliseconds bound) const {
    return !pending_.empty() && now_() - pending_.front().asked > bound;
  }

 private:
  struct Question {
    Answer answer;
    Clock::time_point asked;
  };
  std::string ask(std::string line, Answer answer);

  std::string id_;
  Now now_;
  std::uint64_t sequence_ = 0;
  std::deque<Question> pending_;
};

}  // namespace corvane::host
