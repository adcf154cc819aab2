/*
 * Gives the helper mode first say; the window opens only without it.
 */
#include "app/commands.hpp"
#include "app/run.hpp"

int main(int argc, char** argv) {
  if (auto code = meridane::run_helper_mode(argc, argv)) return *code;
  return meridane::run();
}
