/*
 * Passes the command line to runner_main, whose result becomes the exit status.
 */
#include "runner/cli.h"

int main(int argc, char** argv) { return brenlo::runner::runner_main(argc, argv); }
