/*
 * Hands over to `run`, whose result becomes the exit status.
 */
#include "lib/run.hpp"

int main() { return meridane::run(); }
