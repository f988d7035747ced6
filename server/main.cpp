// The coordination server of brenlo.
#include "server/cli.h"

int main(int argc, char** argv) { return brenlo::run_server_cli(argc, argv); }
