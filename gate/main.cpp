#include <unistd.h>

#include "gate/loop/policy_loop.hpp"

int main() { return corvane::run_policy_program(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO); }
