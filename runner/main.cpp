#include "runner/cli.h"

int main(int argc, char** argv) { return brenlo::runner_main(argc, argv); }
