#include "host/core/gate_session.hpp"

#include "host/core/token.hpp"

namespace corvane::host {

std::string GateSession::newSessionId() {
  // Two tokens give 256 random bits; 32 hex digits of them in 8-4-4-4-12.
  std::string hex = makeToken();
  if (hex.size() != 32) return {};
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string GateSession::ask(std::string line, Answer answer) {
  pending_.push_back(Question{std::move(answer), now_()});
  return line;
}

std::string GateSession::approve(const Grants& g, Answer answer) {
  auto flag = [](bool b) { return b ? "1" : "0"; };
  // input, clipboard, files, audio, recording: this host never grants files
  // or recording, which its page has no use for.
  return ask("approve\t" + id_ + "\t" + flag(g.input) + "\t" + flag(g.clipboard) + "\t0\t" + flag(g.audio) +
                 "\t0\t" + std::to_string(g.lifetimeSeconds) + "\n",
             std::move(answer));
}

std::string GateSession::permit(const std::string& capability, Answer answer) {
  return ask("permit\t" + id_ + "\t" + std::to_string(++sequence_) + "\t" + capability + "\n", std::move(answer));
}

std::string GateSession::revoke(Answer answer) { return ask("revoke\n", std::move(answer)); }

bool GateSession::answer(const std::string& line) {
  if (pending_.empty()) return false;
  Answer a = std::move(pending_.front().answer);
  pending_.pop_front();
  bool allowed = line == "allow";
  if (a) a(allowed);
  return allowed;
}

void GateSession::fail() {
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& q : waiting)
    if (q.answer) q.answer(false);
}

}  // namespace corvane::host
