#include "agent/entry.hpp"

int main(int argc, char** argv) { return corvane::CorvaneNativeMain::main(argc, argv); }
