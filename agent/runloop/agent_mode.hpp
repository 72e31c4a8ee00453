#pragma once

namespace corvane {

// Runs agent mode on standard input and output until the process ends; with
// `multi`, serves up to ten named channels instead of the one unnamed one.
int runAgentMode(bool multi);

}  // namespace corvane
