#include "app/run.hpp"

int main() { return meridane::run(); }
